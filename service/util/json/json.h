// The JSON codec of the process. Encoding: object keys in ascending byte
// order, "<", ">" and "&" escaped, floats in their shortest form, records in
// field order. Decoding: every number becomes a 64-bit float; record fields
// match object members by JSON name without regard to letter case.
// Stateless; every function may run on any thread at once.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/json/record.h"
#include "service/util/json/value.h"

namespace dravik::service::json {

// Nesting deeper than this is refused by the decoder. It bounds the recursion
// of every walk over decoded values (encoding, copying, printing, freeing),
// which then fits any thread's stack, sanitizer builds included.
inline constexpr int kMaxDepth = 1000;

// The text that stands in for a secret when a record is printed masked.
inline constexpr std::string_view kMask = "******";

// Writes JSON text; the first failure is kept and ends the encoding.
class Encoder {
 public:
  explicit Encoder(bool mask_secrets = false) : mask_secrets_(mask_secrets) {}

  std::string& out() { return out_; }
  bool mask_secrets() const { return mask_secrets_; }
  bool failed() const { return err_.has_value(); }
  void Fail(Error e) {
    if (!err_) err_ = std::move(e);
  }
  Result<std::string> Finish();

 private:
  std::string out_;
  bool mask_secrets_;
  std::optional<Error> err_;
};

// A JSON string literal of s, with the escapes of this codec.
void AppendString(std::string& out, std::string_view s);
// The shortest JSON number text of v; false for NaN and the infinities.
bool AppendDouble(std::string& out, double v);
// RFC 3339 with nanoseconds (trailing zeros dropped), in the local zone.
bool AppendTime(std::string& out, Time t);

void EncodeTo(Encoder& e, const Value& v);
void EncodeTo(Encoder& e, const Object& v);
void EncodeTo(Encoder& e, const Array& v);
void EncodeTo(Encoder& e, std::string_view v);
inline void EncodeTo(Encoder& e, const std::string& v) { EncodeTo(e, std::string_view(v)); }
inline void EncodeTo(Encoder& e, const char* v) { EncodeTo(e, std::string_view(v)); }
void EncodeTo(Encoder& e, bool v);
void EncodeTo(Encoder& e, double v);
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void EncodeTo(Encoder& e, T v) {
  e.out() += std::to_string(v);
}
template <class T>
void EncodeTo(Encoder& e, const std::optional<T>& v);
template <class T>
void EncodeTo(Encoder& e, const std::vector<T>& v);
template <class T>
void EncodeTo(Encoder& e, const List<T>& v);
template <class T>
void EncodeTo(Encoder& e, const std::map<std::string, T>& v);
template <Record T>
void EncodeTo(Encoder& e, const T& rec);

// Compact JSON text of v.
template <class T>
Result<std::string> Marshal(const T& v) {
  Encoder e;
  EncodeTo(e, v);
  return e.Finish();
}

// Compact JSON of a record with its secret fields masked (when not empty).
template <Record T>
Result<std::string> MarshalMasked(const T& v) {
  Encoder e(/*mask_secrets=*/true);
  EncodeTo(e, v);
  return e.Finish();
}

// Lays compact JSON text out over lines: after "{", "[" and ",", a line feed,
// the prefix and one indent per depth; ": " between key and value; empty
// objects and arrays stay "{}" and "[]".
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent);

template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  auto compact = Marshal(v);
  if (!compact) return compact;
  return Indent(*compact, prefix, indent);
}

// Decodes JSON text into a dynamic value.
Result<Value> Parse(std::string_view text);

// Record decoding from a dynamic value ------------------------------------

// The error of decoding `v` into Go's type `type` (e.g. "map[string]interface {}"):
// "json: cannot unmarshal <kind>[ <number>] into value of type <type>", or
// "... into field <field> of type <type>" when `field` is not empty.
Error TypeError(const Value& v, std::string_view type, std::string_view field);

// A whole number within [min, max], from an integer or a floating-point value alike, into both
// forms of the result; anything else, a fraction or a number out of range, is the TypeError of
// `type` and `field`. The integer decoders' rule, which the configuration loader shares.
Result<void> DecodeInt(const Value& v, int64_t min, uint64_t max, std::string_view type, std::string_view field,
                       int64_t& out_signed, uint64_t& out_unsigned);

Result<void> DecodeFrom(const Value& v, Value& out, std::string_view field);
Result<void> DecodeFrom(const Value& v, std::string& out, std::string_view field);
Result<void> DecodeFrom(const Value& v, bool& out, std::string_view field);
Result<void> DecodeFrom(const Value& v, double& out, std::string_view field);
Result<void> DecodeFrom(const Value& v, Object& out, std::string_view field);
Result<void> DecodeFrom(const Value& v, Array& out, std::string_view field);
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Result<void> DecodeFrom(const Value& v, T& out,
                                                                                    std::string_view field);
template <class T>
Result<void> DecodeFrom(const Value& v, std::optional<T>& out, std::string_view field);
template <class T>
Result<void> DecodeFrom(const Value& v, std::vector<T>& out, std::string_view field);
template <class T>
Result<void> DecodeFrom(const Value& v, List<T>& out, std::string_view field);
template <class T>
Result<void> DecodeFrom(const Value& v, std::map<std::string, T>& out, std::string_view field);
template <Record T>
Result<void> DecodeFrom(const Value& v, T& out, std::string_view field = {});

// Decodes JSON text into `out` (a Value, a record, a list or a map of them).
template <class T>
Result<void> Unmarshal(std::string_view text, T& out) {
  auto v = Parse(text);
  if (!v) return v.error();
  if constexpr (std::is_same_v<T, Value>) {
    out = std::move(*v);
    return {};
  } else {
    return DecodeFrom(*v, out, {});
  }
}

// A record as a dynamic object, fields in declaration order.
template <class T>
Value ToValue(const T& v);

// ---------------------------------------------------------------------------
// Template definitions.

namespace internal {

void AppendMaskedURI(std::string& out, std::string_view uri);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Go's notion of an empty field value, for omit-when-empty.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (Record<T>) {
    return false;
  } else {
    return v.empty();
  }
}

}  // namespace internal

template <class T>
void EncodeTo(Encoder& e, const std::optional<T>& v) {
  if (v) {
    EncodeTo(e, *v);
  } else {
    e.out() += "null";
  }
}

template <class T>
void EncodeTo(Encoder& e, const std::vector<T>& v) {
  e.out() += '[';
  for (size_t i = 0; i < v.size() && !e.failed(); ++i) {
    if (i) e.out() += ',';
    EncodeTo(e, v[i]);
  }
  e.out() += ']';
}

template <class T>
void EncodeTo(Encoder& e, const List<T>& v) {
  if (v.nil()) {
    e.out() += "null";
  } else {
    EncodeTo(e, static_cast<const std::vector<T>&>(v));
  }
}

template <class T>
void EncodeTo(Encoder& e, const std::map<std::string, T>& v) {
  e.out() += '{';
  bool first = true;
  for (const auto& [k, x] : v) {  // std::map already iterates in byte order
    if (!first) e.out() += ',';
    first = false;
    AppendString(e.out(), k);
    e.out() += ':';
    EncodeTo(e, x);
  }
  e.out() += '}';
}

template <Record T>
void EncodeTo(Encoder& e, const T& rec) {
  e.out() += '{';
  bool first = true;
  ForEachField(rec, [&](const auto& f, const auto& m) {
    if (e.failed()) return;
    if ((f.flags & kOmitEmpty) && internal::IsEmpty(m)) return;
    if (!first) e.out() += ',';
    first = false;
    AppendString(e.out(), f.name);
    e.out() += ':';
    using M = std::decay_t<decltype(m)>;
    if constexpr (std::is_same_v<M, std::string>) {
      if (e.mask_secrets() && !m.empty() && (f.flags & kSecret)) return AppendString(e.out(), kMask);
      if (e.mask_secrets() && (f.flags & kSecretURI)) {
        std::string masked;
        internal::AppendMaskedURI(masked, m);
        return AppendString(e.out(), masked);
      }
    }
    EncodeTo(e, m);
  });
  e.out() += '}';
}

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Result<void> DecodeFrom(const Value& v, T& out,
                                                                                    std::string_view field) {
  constexpr const char* type = std::is_signed_v<T> ? (sizeof(T) == 8   ? "int64"
                                                      : sizeof(T) == 4 ? "int32"
                                                                       : "int16")
                                                   : (sizeof(T) == 8   ? "uint64"
                                                      : sizeof(T) == 4 ? "uint32"
                                                                       : "uint16");
  if (v.IsNull()) return {};
  int64_t s = 0;
  uint64_t u = 0;
  auto r = DecodeInt(v, static_cast<int64_t>(std::numeric_limits<T>::min()),
                     static_cast<uint64_t>(std::numeric_limits<T>::max()), type, field, s, u);
  if (!r) return r;
  out = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
  return {};
}

template <class T>
Result<void> DecodeFrom(const Value& v, std::optional<T>& out, std::string_view field) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return DecodeFrom(v, *out, field);
}

template <class T>
Result<void> DecodeFrom(const Value& v, std::vector<T>& out, std::string_view field) {
  if (v.IsNull()) {
    out.clear();
    return {};
  }
  const Array* a = v.GetArray();
  if (!a) return TypeError(v, "array", field);
  out.resize(a->size());
  for (size_t i = 0; i < a->size(); ++i) {
    auto r = DecodeFrom((*a)[i], out[i], field);
    if (!r) return r;
  }
  return {};
}

template <class T>
Result<void> DecodeFrom(const Value& v, List<T>& out, std::string_view field) {
  auto r = DecodeFrom(v, static_cast<std::vector<T>&>(out), field);
  if (r) out.set_nil(v.IsNull());
  return r;
}

template <class T>
Result<void> DecodeFrom(const Value& v, std::map<std::string, T>& out, std::string_view field) {
  if (v.IsNull()) {
    out.clear();
    return {};
  }
  const Object* o = v.GetObject();
  if (!o) return TypeError(v, "map", field);
  for (const auto& m : *o) {
    auto r = DecodeFrom(m.value, out[m.key], field);
    if (!r) return r;
  }
  return {};
}

template <Record T>
Result<void> DecodeFrom(const Value& v, T& out, std::string_view field) {
  if (v.IsNull()) return {};
  const Object* o = v.GetObject();
  if (!o) return TypeError(v, "object", field);
  // Members in order, so that the last of two members naming one field wins.
  for (const auto& m : *o) {
    bool matched = false;
    Result<void> r;
    // An exact name match is preferred over one that differs in letter case.
    ForEachField(out, [&](const auto& f, auto& dst) {
      if (!matched && m.key == f.name) {
        matched = true;
        r = DecodeFrom(m.value, dst, f.name);
      }
    });
    ForEachField(out, [&](const auto& f, auto& dst) {
      if (!matched && KeyMatches(f.name, m.key)) {
        matched = true;
        r = DecodeFrom(m.value, dst, f.name);
      }
    });
    if (!r) return r;
  }
  return {};
}

template <class T>
Value ToValue(const T& v) {
  if constexpr (std::is_constructible_v<Value, const T&> && !Record<T>) {
    return Value(v);
  } else if constexpr (internal::IsOptional<T>::value) {
    return v ? ToValue(*v) : Value();
  } else if constexpr (Record<T>) {
    Object o;
    ForEachField(v, [&](const auto& f, const auto& m) {
      if ((f.flags & kOmitEmpty) && internal::IsEmpty(m)) return;
      o.AppendUnique(f.name, ToValue(m));
    });
    return o;
  } else {
    // vectors and maps
    if constexpr (requires { v.begin()->first; }) {
      Object o;
      for (const auto& [k, x] : v) o.AppendUnique(k, ToValue(x));
      return o;
    } else {
      Array a;
      a.reserve(v.size());
      for (const auto& x : v) a.push_back(ToValue(x));
      return a;
    }
  }
}

}  // namespace dravik::service::json
