/*
 * Resolves dotted paths in a Value and reports what is found as a Lookup, which holds the JSON
 * text and, for strings and numbers, the decoded text or number. Get takes one key per segment,
 * descending into objects by exact key and into arrays by decimal index, then FromValue classifies
 * the target and stores its text from json::Marshal. String and Typed read only the Lookup fields;
 * Typed re-parses the raw text for objects and lists and turns every number into a double.
 */
#include "service/util/jsonpath/jsonpath.h"

#include <charconv>
#include <cmath>

#include "service/util/json/json.h"

namespace dravik::service::jsonpath {
namespace {

// An empty key is not all digits, and neither is a key with a sign, so neither selects an array
// element.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Lookup FromValue(const Value& v) {
  Lookup r;
  // When Marshal fails, raw stays empty.
  auto raw = json::Marshal(v);
  r.raw = raw ? std::move(*raw) : std::string();
  switch (v.kind()) {
    case Value::Kind::kNull: r.type = Lookup::Type::kNull; break;
    case Value::Kind::kBool: r.type = *v.GetBool() ? Lookup::Type::kTrue : Lookup::Type::kFalse; break;
    case Value::Kind::kInt:
    case Value::Kind::kDouble:
      r.type = Lookup::Type::kNumber;
      // Number cannot be empty here, because the kind is int or double.
      r.num = *v.Number();
      break;
    case Value::Kind::kString:
    case Value::Kind::kObjectId:
    case Value::Kind::kTime: {
      // These are written as JSON texts.
      r.type = Lookup::Type::kString;
      // The string is read back by decoding its JSON text, so ObjectId and Time give whatever text
      // Marshal writes for them; if the decode fails, str stays empty.
      auto text = json::Parse(r.raw);
      if (text && text->IsString()) r.str = *text->GetString();
      break;
    }
    case Value::Kind::kArray:
    case Value::Kind::kObject: r.type = Lookup::Type::kJSON; break;
  }
  return r;
}

// An empty path, or an empty segment as in "a..b", looks up the key "" on an object; a segment
// that meets a scalar, or an array with a non-digit key, ends in not found.
Lookup Get(const Value& doc, std::string_view path) {
  const Value* cur = &doc;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const std::string_view key =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (const json::Object* o = cur->GetObject()) {
      cur = o->Find(key);
    } else if (const json::Array* a = cur->GetArray(); a && AllDigits(key)) {
      size_t i = 0;
      const auto res = std::from_chars(key.data(), key.data() + key.size(), i);
      cur = res.ec == std::errc() && i < a->size() ? &(*a)[i] : nullptr;
    } else {
      cur = nullptr;
    }
    // Not found gives a default Lookup, type kNull with empty raw, so Exists is false; a found
    // null has raw text and so exists.
    if (cur == nullptr) return Lookup{};
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return FromValue(*cur);
}

// Numbers written as plain integers, with an optional "-", are returned as written; any other
// number is printed by to_chars in shortest fixed notation, so 1e21 gives
// "1000000000000000000000".
std::string Lookup::String() const {
  switch (type) {
    case Type::kNull: return {};
    case Type::kFalse: return "false";
    case Type::kTrue: return "true";
    case Type::kString: return str;
    case Type::kJSON: return raw;
    case Type::kNumber: {
      std::string_view digits = raw;
      if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
      if (AllDigits(digits)) return raw;
      char buf[512];
      auto res = std::to_chars(buf, buf + sizeof buf, num, std::chars_format::fixed);
      if (res.ec != std::errc()) return raw;
      return std::string(buf, res.ptr);
    }
  }
  return {};
}

namespace {

// Numbers become doubles at every depth.
void AllDoubles(Value& v) {
  // Only ints change; other scalars are left as they are.
  if (const int64_t* i = v.GetInt()) {
    v = static_cast<double>(*i);
  } else if (json::Array* a = v.GetArray()) {
    for (Value& e : *a) AllDoubles(e);
  } else if (json::Object* o = v.GetObject()) {
    for (auto& m : *o) AllDoubles(m.value);
  }
}

}  // namespace

// kNumber is already a double; for kJSON a parse failure of raw gives null.
Value Lookup::Typed() const {
  switch (type) {
    case Type::kNull: return Value();
    case Type::kFalse: return false;
    case Type::kTrue: return true;
    case Type::kString: return str;
    case Type::kNumber: return num;
    case Type::kJSON: {
      auto v = json::Parse(raw);
      if (!v) return Value();
      AllDoubles(*v);
      return std::move(*v);
    }
  }
  return Value();
}

}  // namespace dravik::service::jsonpath
