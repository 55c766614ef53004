#include "service/util/json/json.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <iterator>
#include <unordered_map>

#include "service/util/strings/strings.h"

namespace dravik::service::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte starts none.
size_t Utf8Len(std::string_view s, size_t i) {
  uint32_t r;
  return strings::DecodeRune(s, i, r);
}

}  // namespace

Result<std::string> Encoder::Finish() {
  if (err_) return *err_;
  return std::move(out_);
}

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = Utf8Len(s, i);
      if (n == 0) {
        // Invalid UTF-8 is written as the replacement character.
        out.append(s.substr(start, i - start));
        out += "\\ufffd";
        start = ++i;
        continue;
      }
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 end lines in script texts.
        out.append(s.substr(start, i - start));
        out += (s[i + 2] & 1) ? "\\u2029" : "\\u2028";
        start = i += 3;
        continue;
      }
      i += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    out.append(s.substr(start, i - start));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    start = ++i;
  }
  out.append(s.substr(start));
  out += '"';
}

// The shortest digits that read back as v, in plain decimal notation from
// 1e-6 up to below 1e21 ("1152921504606847000", not the exact
// "1152921504606846976"), else as "1e+21" or "1e-7".
bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // "-d.ddde+XX"
  const size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const double abs = std::fabs(v);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    out.append(sci.substr(0, e + 2));  // the mantissa, "e" and the sign
    out += std::to_string(exp < 0 ? -exp : exp);
    return true;
  }
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::string digits(1, sci.front());
  if (sci[1] == '.') digits.append(sci.substr(2, sci.find('e') - 2));
  if (abs == 0) exp = 0;
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
  return true;
}

bool AppendTime(std::string& out, Time t) {
  const auto us = t.time_since_epoch().count();
  time_t secs = static_cast<time_t>(us / 1000000);
  int64_t frac = us % 1000000 * 1000;  // nanoseconds
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return false;
  const int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) return false;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                        tm.tm_min, tm.tm_sec);
  out.append(buf, n);
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string_view fs(f);
    while (fs.back() == '0') fs.remove_suffix(1);
    out.append(fs);
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out.append(buf, n);
  }
  return true;
}

void EncodeTo(Encoder& e, std::string_view v) { AppendString(e.out(), v); }

void EncodeTo(Encoder& e, bool v) { e.out() += v ? "true" : "false"; }

void EncodeTo(Encoder& e, double v) {
  if (!AppendDouble(e.out(), v)) e.Fail(errors::Plain("json: unsupported value: " + FormatFloatV(v)));
}

void EncodeTo(Encoder& e, const Array& a) {
  e.out() += '[';
  for (size_t i = 0; i < a.size() && !e.failed(); ++i) {
    if (i) e.out() += ',';
    EncodeTo(e, a[i]);
  }
  e.out() += ']';
}

void EncodeTo(Encoder& e, const Object& o) {
  const std::vector<const Member*> sorted = o.Sorted();
  e.out() += '{';
  for (size_t i = 0; i < sorted.size() && !e.failed(); ++i) {
    if (i) e.out() += ',';
    AppendString(e.out(), sorted[i]->key);
    e.out() += ':';
    EncodeTo(e, sorted[i]->value);
  }
  e.out() += '}';
}

void EncodeTo(Encoder& e, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: e.out() += "null"; return;
    case Value::Kind::kBool: return EncodeTo(e, *v.GetBool());
    case Value::Kind::kInt: e.out() += std::to_string(*v.GetInt()); return;
    case Value::Kind::kDouble: return EncodeTo(e, *v.GetDouble());
    case Value::Kind::kString: return AppendString(e.out(), *v.GetString());
    case Value::Kind::kArray: return EncodeTo(e, *v.GetArray());
    case Value::Kind::kObject: return EncodeTo(e, *v.GetObject());
    case Value::Kind::kObjectId: return AppendString(e.out(), v.GetObjectId()->Hex());
    case Value::Kind::kTime:
      e.out() += '"';
      if (!AppendTime(e.out(), *v.GetTime()))
        e.Fail(errors::Plain("json: error calling MarshalJSON for type time.Time: year outside of range [0,9999]"));
      e.out() += '"';
      return;
  }
}

std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  bool in_string = false, escaped = false, need_indent = false;
  auto newline = [&] {
    out += '\n';
    out.append(prefix);
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  for (char c : src) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        need_indent = true;  // delayed so that {} and [] stay on one line
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':': out += ": "; break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty: "{}" or "[]"
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

// Decoding -------------------------------------------------------------------

namespace {

// Reads a JSON number literal as a 64-bit float; false when it is too large.
bool ParseNumber(std::string_view s, double& out) {
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  if (res.ec == std::errc()) return true;
  if (res.ec != std::errc::result_out_of_range) return false;
  // Out of range: an underflow reads as zero, an overflow is refused.
  // Decimal exponent of the first significant digit.
  long exp = 0;
  const size_t e = s.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view es = s.substr(e + 1);
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    long x = 0;
    const auto er = std::from_chars(es.data(), es.data() + es.size(), x);
    if (er.ec == std::errc::result_out_of_range) x = es[0] == '-' ? -1000000 : 1000000;
    exp = x;
  }
  std::string_view mant = s.substr(0, e);
  if (!mant.empty() && mant[0] == '-') mant.remove_prefix(1);
  const size_t dot = mant.find('.');
  const std::string_view ip = mant.substr(0, dot);
  long lead = 0;
  if (ip.find_first_not_of('0') != std::string_view::npos) {
    lead = static_cast<long>(ip.size() - ip.find_first_not_of('0'));
  } else if (dot != std::string_view::npos) {
    const std::string_view fp = mant.substr(dot + 1);
    const size_t nz = fp.find_first_not_of('0');
    lead = nz == std::string_view::npos ? -1000000 : -static_cast<long>(nz);
  }
  if (exp + lead <= 0) {
    out = s[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  return false;
}

// Whether s holds the UTF-8 form of a UTF-16 surrogate (ED A0..BF ..). The
// reader validates the bytes of the input, so only a "\udc00".."\udfff"
// escape without a high surrogate before it gives one.
bool HasSurrogate(std::string_view s) {
  for (size_t i = s.find('\xED'); i != std::string_view::npos; i = s.find('\xED', i + 1))
    if (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
  return false;
}

// Builds the value from the reader's events. The members and elements of each
// open container collect in a scratch list of its depth, kept from one container
// to the next; a closed container takes exactly as many slots as it holds, in one
// allocation, instead of the up to twice as many that growing by doubling leaves.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  Value root;
  std::optional<Error> error;

  bool Null() { return Put(Value()); }
  bool Bool(bool b) { return Put(Value(b)); }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    double d;
    if (!ParseNumber(std::string_view(s, len), d)) {
      error = errors::Plain("json: cannot unmarshal number " + std::string(s, len) + " into Go value of type float64");
      return false;
    }
    return Put(Value(d));
  }
  bool String(const char* s, rapidjson::SizeType len, bool) { return Text(s, len) && Put(Value(std::string(s, len))); }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    if (!Text(s, len)) return false;
    // The member's value comes with the next event.
    frames_[depth_ - 1].members.push_back(Member{std::string(s, len), Value()});
    return true;
  }
  bool StartObject() { return Open(true); }
  bool EndObject(rapidjson::SizeType) {
    Frame& f = frames_[--depth_];
    Dedupe(f.members);
    Object o;
    o.members() = Take(f.members);
    return Put(Value(std::move(o)));
  }
  bool StartArray() { return Open(false); }
  bool EndArray(rapidjson::SizeType) { return Put(Value(Take(frames_[--depth_].elements))); }

 private:
  // One open container: an object fills `members`, an array `elements`.
  struct Frame {
    bool object = false;
    std::vector<Member> members;
    std::vector<Value> elements;
  };

  // A list of at least this many bytes is handed over as it is: copying it to
  // its exact size would hold it twice at the peak, and the slack of so big an
  // allocation is mapped but mostly never touched.
  static constexpr size_t kHandOverBytes = size_t{1} << 20;

  template <typename T>
  static std::vector<T> Take(std::vector<T>& scratch) {
    std::vector<T> out;
    if (scratch.size() * sizeof(T) >= kHandOverBytes) {
      out.swap(scratch);
      return out;
    }
    out.assign(std::make_move_iterator(scratch.begin()), std::make_move_iterator(scratch.end()));
    scratch.clear();
    return out;
  }

  // A lone low surrogate is refused as the reader refuses a lone high one.
  bool Text(const char* s, rapidjson::SizeType len) {
    if (!HasSurrogate(std::string_view(s, len))) return true;
    error = errors::Plain(std::string("json: ") +
                          rapidjson::GetParseError_En(rapidjson::kParseErrorStringUnicodeSurrogateInvalid));
    return false;
  }
  // Adds v to the open container, or makes it the root.
  bool Put(Value v) {
    if (depth_ == 0) {
      root = std::move(v);
      return true;
    }
    Frame& top = frames_[depth_ - 1];
    if (top.object) {
      top.members.back().value = std::move(v);
    } else {
      top.elements.push_back(std::move(v));
    }
    return true;
  }
  bool Open(bool object) {
    if (depth_ >= static_cast<size_t>(kMaxDepth)) {
      error = errors::Plain("json: exceeded max depth of " + std::to_string(kMaxDepth));
      return false;
    }
    if (frames_.size() == depth_) frames_.emplace_back();
    frames_[depth_++].object = object;
    return true;
  }
  // A repeated key keeps its first place and takes the last value.
  static void Dedupe(std::vector<Member>& ms) {
    if (ms.size() < 2) return;
    bool dup = false;
    if (ms.size() <= 16) {
      for (size_t i = 1; i < ms.size() && !dup; ++i)
        for (size_t j = 0; j < i && !dup; ++j) dup = ms[i].key == ms[j].key;
      if (!dup) return;
    }
    // Where each member goes: the slot of the first member with its key.
    std::unordered_map<std::string_view, size_t> slot;
    slot.reserve(ms.size());
    std::vector<size_t> target(ms.size());
    std::vector<bool> first(ms.size());
    size_t n = 0;
    for (size_t i = 0; i < ms.size(); ++i) {
      auto [it, inserted] = slot.try_emplace(ms[i].key, n);
      target[i] = it->second;
      first[i] = inserted;
      n += inserted;
    }
    if (n == ms.size()) return;
    std::vector<Member> kept(n);
    for (size_t i = 0; i < ms.size(); ++i) {
      if (first[i]) kept[target[i]].key = std::move(ms[i].key);
      kept[target[i]].value = std::move(ms[i].value);
    }
    ms = std::move(kept);
  }

  std::vector<Frame> frames_;  // by depth; frames_[depth_ - 1] is the innermost open container
  size_t depth_ = 0;
};

}  // namespace

Result<Value> Parse(std::string_view text) {
  Builder b;
  rapidjson::Reader reader;
  rapidjson::MemoryStream ms(text.data(), text.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(ms);
  constexpr unsigned kFlags =
      rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
  const rapidjson::ParseResult res = reader.Parse<kFlags>(in, b);
  if (res.IsError()) {
    if (b.error) return *b.error;
    return errors::Plain(Sprintf("json: %s (at offset %d)", rapidjson::GetParseError_En(res.Code()), res.Offset()));
  }
  return std::move(b.root);
}

// Record decoding --------------------------------------------------------------

Error TypeError(const Value& v, std::string_view type, std::string_view field) {
  std::string what(Value::KindName(v.kind()));
  if (v.IsNumber()) {
    what += ' ';
    what += v.IsInt() ? std::to_string(*v.GetInt()) : FormatFloatV(*v.GetDouble());
  }
  if (field.empty()) return errors::Plain(Sprintf("json: cannot unmarshal %s into value of type %s", what, type));
  return errors::Plain(Sprintf("json: cannot unmarshal %s into field %s of type %s", what, field, type));
}

namespace internal {

void AppendMaskedURI(std::string& out, std::string_view uri) {
  // scheme://user:password@host... -> scheme://user:******@host...
  const size_t scheme = uri.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t at = uri.find('@', start);
  const size_t slash = uri.find('/', start);
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) {
    out.append(uri);
    return;
  }
  const size_t colon = uri.find(':', start);
  if (colon == std::string_view::npos || colon > at || colon + 1 == at) {
    out.append(uri);
    return;
  }
  out.append(uri.substr(0, colon + 1));
  out.append(kMask);
  out.append(uri.substr(at));
}

}  // namespace internal

Result<void> DecodeInt(const Value& v, int64_t min, uint64_t max, std::string_view type, std::string_view field,
                       int64_t& out_signed, uint64_t& out_unsigned) {
  if (const int64_t* i = v.GetInt()) {
    if (*i < min || (*i > 0 && static_cast<uint64_t>(*i) > max)) return TypeError(v, type, field);
    out_signed = *i;
    out_unsigned = static_cast<uint64_t>(*i);
    return {};
  }
  const double* d = v.GetDouble();
  if (d == nullptr || std::trunc(*d) != *d || *d < static_cast<double>(min) || *d >= 18446744073709551616.0 ||
      (*d > 0 && static_cast<uint64_t>(*d) > max))
    return TypeError(v, type, field);
  // Whole numbers in range; the comparisons above keep the casts defined.
  if (*d < 0) {
    out_signed = static_cast<int64_t>(*d);
    out_unsigned = 0;
  } else {
    out_unsigned = static_cast<uint64_t>(*d);
    out_signed = static_cast<int64_t>(out_unsigned);
  }
  return {};
}

bool KeyMatches(std::string_view json_name, std::string_view key) { return strings::EqualFoldASCII(json_name, key); }

Result<void> DecodeFrom(const Value& v, Value& out, std::string_view) {
  out = v;
  return {};
}

Result<void> DecodeFrom(const Value& v, std::string& out, std::string_view field) {
  if (v.IsNull()) return {};
  const std::string* s = v.GetString();
  if (!s) return TypeError(v, "string", field);
  out = *s;
  return {};
}

Result<void> DecodeFrom(const Value& v, bool& out, std::string_view field) {
  if (v.IsNull()) return {};
  const bool* b = v.GetBool();
  if (!b) return TypeError(v, "bool", field);
  out = *b;
  return {};
}

Result<void> DecodeFrom(const Value& v, double& out, std::string_view field) {
  if (v.IsNull()) return {};
  const auto n = v.Number();
  if (!n) return TypeError(v, "float64", field);
  out = *n;
  return {};
}

Result<void> DecodeFrom(const Value& v, Object& out, std::string_view field) {
  if (v.IsNull()) {
    out = Object();
    return {};
  }
  const Object* o = v.GetObject();
  if (!o) return TypeError(v, "map", field);
  out = *o;
  return {};
}

Result<void> DecodeFrom(const Value& v, Array& out, std::string_view field) {
  if (v.IsNull()) {
    out.clear();
    return {};
  }
  const Array* a = v.GetArray();
  if (!a) return TypeError(v, "array", field);
  out = *a;
  return {};
}

}  // namespace dravik::service::json
