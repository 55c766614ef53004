/*
 * Converts between libbson documents and the json Value tree, in both directions. Reading walks a
 * bson_iter_t: ValueFromIter switches on the element type and recurses through ObjectFromIter and
 * ArrayFromBson for nested documents and arrays. Writing goes the other way: AppendValue appends
 * scalars itself and hands arrays and objects to AppendArray and AppendObject. Each of these opens
 * a child with a begin call, appends every member through AppendValue, and closes the child with
 * the matching end call even after a member fails. Write failures come out as one of three errors:
 * a NUL in a key, a libbson append that returned false, or a top-level value that is not an
 * Object.
 */
#include "service/init/mongodb/bson_value.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <string>

namespace dravik::service::mongodb {
namespace {

constexpr std::string_view kNulInKey = "BSON element key cannot contain null bytes";
constexpr std::string_view kNotDocument = "cannot transform type %s to a BSON Document";
constexpr std::string_view kTooLarge = "BSON document is too large";

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Padded base64: each group of up to 3 bytes becomes 4 characters, and a short group ends in one
// '=' per missing byte. For 4 bytes there are two groups, the second holding one byte, giving 8
// characters that end in "==", which matches the reserve (4 + 2) / 3 * 4 = 8.
std::string Base64(const uint8_t* data, uint32_t len) {
  std::string out;
  out.reserve((size_t{len} + 2) / 3 * 4);
  for (uint32_t i = 0; i < len; i += 3) {
    uint32_t n = uint32_t{data[i]} << 16;
    if (i + 1 < len) n |= uint32_t{data[i + 1]} << 8;
    if (i + 2 < len) n |= data[i + 2];
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += i + 1 < len ? kBase64[(n >> 6) & 63] : '=';
    out += i + 2 < len ? kBase64[n & 63] : '=';
  }
  return out;
}

json::ObjectId OidFrom(const bson_oid_t& oid) {
  json::ObjectId id;
  std::memcpy(id.bytes.data(), oid.bytes, id.bytes.size());
  return id;
}

// Store dates are milliseconds; Time holds microseconds, which covers
// ±292,000 years: dates beyond that are clamped rather than wrapped.
json::Time TimeFromMillis(int64_t ms) {
  // kMax keeps ms * 1000 inside int64. The bounds are symmetric, so the lowest value is -kMax and
  // not the int64 minimum divided by 1000.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  if (ms > kMax) ms = kMax;
  if (ms < -kMax) ms = -kMax;
  return json::Time(std::chrono::microseconds(ms * 1000));
}

int64_t MillisFromTime(json::Time t) {
  // floor rather than truncation: -1 µs gives -1 ms, not 0, and 1999 µs gives 1 ms.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Array ArrayFromBson(const bson_iter_t& parent) {
  Array out;
  bson_iter_t child;
  // If libbson cannot enter the array, the result is an empty Array, not an error.
  if (!bson_iter_recurse(&parent, &child)) return out;
  while (bson_iter_next(&child)) out.push_back(ValueFromIter(child));
  return out;
}

// Set, not AppendUnique: a document may repeat a key, and the last one wins.
Object ObjectFromIter(bson_iter_t& it) {
  Object out;
  while (bson_iter_next(&it)) out.Set(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)), ValueFromIter(it));
  return out;
}

bool HasNul(std::string_view key) { return key.find('\0') != std::string_view::npos; }

Result<void> AppendObject(bson_t& out, std::string_view key, const Object& o);

Result<void> AppendArray(bson_t& out, std::string_view key, const Array& a) {
  bson_t child;
  // If begin fails, nothing was opened, so there is no end call to make.
  if (!bson_append_array_begin(&out, key.data(), static_cast<int>(key.size()), &child))
    return errors::Plain(std::string(kTooLarge));
  Result<void> r;
  // The loop stops at the first member that fails, because of the "&& r" in the condition.
  for (size_t i = 0; i < a.size() && r; ++i) {
    const char* index_key;
    char buf[16];
    // BSON arrays are documents keyed "0", "1", .... bson_uint32_to_string either fills buf or
    // points index_key at text of its own, and returns the key's length.
    const size_t n = bson_uint32_to_string(static_cast<uint32_t>(i), &index_key, buf, sizeof buf);
    r = AppendValue(child, std::string_view(index_key, n), a[i]);
  }
  // end runs even after a member failed, so the child is always closed. The member's error takes
  // precedence over an end failure.
  if (!bson_append_array_end(&out, &child) && r) return errors::Plain(std::string(kTooLarge));
  return r;
}

Result<void> AppendMembers(bson_t& out, const Object& o) {
  // Returns the first member's failure; members appended before it remain in out.
  for (const auto& m : o)
    if (auto r = AppendValue(out, m.key, m.value); !r) return r;
  return {};
}

Result<void> AppendObject(bson_t& out, std::string_view key, const Object& o) {
  bson_t child;
  if (!bson_append_document_begin(&out, key.data(), static_cast<int>(key.size()), &child))
    return errors::Plain(std::string(kTooLarge));
  Result<void> r = AppendMembers(child, o);
  if (!bson_append_document_end(&out, &child) && r) return errors::Plain(std::string(kTooLarge));
  return r;
}

}  // namespace

Value ValueFromIter(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE: return bson_iter_double(&it);
    // Both integer widths come back as int64, so a round trip turns int32 into int64.
    case BSON_TYPE_INT32: return int64_t{bson_iter_int32(&it)};
    case BSON_TYPE_INT64: return bson_iter_int64(&it);
    case BSON_TYPE_BOOL: return bson_iter_bool(&it);
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      // The length is carried along, so text holding a NUL byte survives.
      const char* s = bson_iter_utf8(&it, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_DOCUMENT: {
      bson_iter_t child;
      // A nested document that cannot be entered becomes an empty Object.
      if (!bson_iter_recurse(&it, &child)) return Object{};
      return ObjectFromIter(child);
    }
    case BSON_TYPE_ARRAY: return ArrayFromBson(it);
    case BSON_TYPE_OID: return OidFrom(*bson_iter_oid(&it));
    case BSON_TYPE_DATE_TIME: return TimeFromMillis(bson_iter_date_time(&it));
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t d;
      bson_iter_decimal128(&it, &d);
      // BSON_DECIMAL128_STRING is libbson's buffer size for the text of any decimal128 value.
      char buf[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&d, buf);
      return std::string(buf);
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(&it, &subtype, &len, &data);
      // The subtype is widened to int64; the bytes become base64 text.
      return Object{{"Subtype", int64_t{subtype}}, {"Data", Base64(data, len)}};
    }
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(&it, &options);
      // Missing pattern or options pointers become empty text instead of a null Value.
      return Object{{"Pattern", pattern ? pattern : ""}, {"Options", options ? options : ""}};
    }
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(&it, &t, &i);
      return Object{{"T", int64_t{t}}, {"I", int64_t{i}}};
    }
    case BSON_TYPE_CODE: {
      uint32_t len = 0;
      const char* s = bson_iter_code(&it, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_CODEWSCOPE: {
      uint32_t len = 0, scope_len = 0;
      const uint8_t* scope = nullptr;
      // The scope document is read but dropped; only the code text is kept.
      const char* s = bson_iter_codewscope(&it, &len, &scope_len, &scope);
      return std::string(s, len);
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* s = bson_iter_symbol(&it, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_DBPOINTER: {
      uint32_t len = 0;
      const char* coll = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(&it, &len, &coll, &oid);
      // Without an object id, Pointer is a null Value.
      return Object{{"DB", std::string(coll ? coll : "", len)}, {"Pointer", oid ? Value(OidFrom(*oid)) : Value()}};
    }
    default:  // null, undefined, min key, max key
      return Value();
  }
}

Object ObjectFromBson(const bson_t& doc) {
  bson_iter_t it;
  // A document that cannot be iterated yields an empty Object.
  if (!bson_iter_init(&it, &doc)) return {};
  return ObjectFromIter(it);
}

Result<void> AppendValue(bson_t& out, std::string_view key, const Value& v) {
  // Nested members also pass through here, so a NUL key is refused at any depth, not only at the
  // top.
  if (HasNul(key)) return errors::Plain(std::string(kNulInKey));
  const char* k = key.data();
  // The key length is passed explicitly, so libbson does not rely on a terminator after the
  // string_view.
  const int n = static_cast<int>(key.size());
  bool ok = true;
  switch (v.kind()) {
    case Value::Kind::kNull: ok = bson_append_null(&out, k, n); break;
    case Value::Kind::kBool: ok = bson_append_bool(&out, k, n, *v.GetBool()); break;
    case Value::Kind::kInt: ok = bson_append_int64(&out, k, n, *v.GetInt()); break;
    case Value::Kind::kDouble: ok = bson_append_double(&out, k, n, *v.GetDouble()); break;
    case Value::Kind::kString: {
      const std::string& s = *v.GetString();
      ok = bson_append_utf8(&out, k, n, s.data(), static_cast<int>(s.size()));
      break;
    }
    case Value::Kind::kArray: return AppendArray(out, key, *v.GetArray());
    case Value::Kind::kObject: return AppendObject(out, key, *v.GetObject());
    case Value::Kind::kObjectId: {
      bson_oid_t oid;
      std::memcpy(oid.bytes, v.GetObjectId()->bytes.data(), sizeof oid.bytes);
      ok = bson_append_oid(&out, k, n, &oid);
      break;
    }
    case Value::Kind::kTime: ok = bson_append_date_time(&out, k, n, MillisFromTime(*v.GetTime())); break;
  }
  // Any scalar append that libbson refuses is reported as the too-large error.
  if (!ok) return errors::Plain(std::string(kTooLarge));
  return {};
}

Result<internal::BsonPtr> ObjectToBson(const Object& doc) {
  auto out = internal::NewBson();
  // Members go directly into the top-level document, without any wrapping key.
  if (auto r = AppendMembers(*out, doc); !r) return r.error();
  return out;
}

Result<internal::BsonPtr> ValueToBson(const Value& v) {
  if (const Object* o = v.GetObject()) return ObjectToBson(*o);
  // An Array, for example, yields "cannot transform type array to a BSON Document".
  return errors::Errorf(kNotDocument, Value::KindName(v.kind()));
}

}  // namespace dravik::service::mongodb
