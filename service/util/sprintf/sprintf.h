// Sprintf: printf-style formatting with the verbs and value forms of the
// system's own message formats ("%s", "%d", "%v", "%+v", "%q", ...).
// A type takes part by declaring `void GoFormat(Printer&, const T&)` in its
// own namespace (found by argument-dependent lookup). Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace dravik::service {

// One verb as written in the format: flags, width, precision and the letter.
struct FmtSpec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plus_v = false;  // "%+v": values with field names, errors with their stack
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

// The sink handed to formatting hooks: the output and the verb being printed.
class Printer {
 public:
  Printer(std::string& out, FmtSpec spec) : out_(out), spec_(spec) {}
  const FmtSpec& spec() const { return spec_; }
  std::string& out() { return out_; }
  // Writes s padded to the verb's width.
  void Pad(std::string_view s);
  // Writes "%!<verb>(<type>=<value>)" for a verb that does not suit the value.
  void BadVerb(std::string_view type, std::string_view value);

  // The built-in forms; hooks of composite types call these for their parts.
  void String(std::string_view s);
  void Int(int64_t v, std::string_view type);
  void Uint(uint64_t v, std::string_view type);
  void Float(double v);
  void Bool(bool v);

 private:
  std::string& out_;
  FmtSpec spec_;
};

// Go's strconv.Quote: a double-quoted literal with escapes for quotes,
// backslashes and unprintable characters; printable Unicode is kept.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// The shortest text that reads back as v, in the form of Go's %v for floats.
std::string FormatFloatV(double v);

namespace sprintf_internal {

struct Arg {
  const void* p;
  void (*fn)(Printer&, const void*);
  const char* type;  // name shown by %!(EXTRA ...)
};

template <class T>
void Thunk(Printer& p, const void* v);

void FormatBuiltin(Printer& p, std::string_view v);
void FormatBuiltin(Printer& p, const char* v);
void FormatBuiltin(Printer& p, bool v);
void FormatBuiltin(Printer& p, double v);
void FormatBuiltin(Printer& p, std::nullptr_t);

template <class T>
void Thunk(Printer& p, const void* v) {
  const T& x = *static_cast<const T*>(v);
  if constexpr (std::is_same_v<T, bool>) {
    FormatBuiltin(p, x);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    p.Int(x, sizeof(T) == 8 ? "int64" : "int");
  } else if constexpr (std::is_integral_v<T>) {
    p.Uint(x, sizeof(T) == 8 ? "uint64" : "uint");
  } else if constexpr (std::is_floating_point_v<T>) {
    FormatBuiltin(p, static_cast<double>(x));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    FormatBuiltin(p, nullptr);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    FormatBuiltin(p, std::string_view(x));
  } else {
    GoFormat(p, x);
  }
}

inline void CStrThunk(Printer& p, const void* v) { FormatBuiltin(p, static_cast<const char*>(v)); }

template <class T>
constexpr const char* TypeName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
    return sizeof(T) == 8 ? "int64" : "int";
  else if constexpr (std::is_integral_v<T>)
    return sizeof(T) == 8 ? "uint64" : "uint";
  else if constexpr (std::is_floating_point_v<T>)
    return "float64";
  else if constexpr (std::is_same_v<T, std::nullptr_t>)
    return "<nil>";
  else if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return "string";
  else
    return "value";
}

template <class T>
Arg MakeArg(const T& v) {
  if constexpr (std::is_array_v<T>) {
    return Arg{static_cast<const char*>(v), &CStrThunk, "string"};
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return Arg{v, &CStrThunk, "string"};
  } else {
    return Arg{&v, &Thunk<T>, TypeName<T>()};
  }
}

std::string Format(std::string_view format, const Arg* args, size_t n);

}  // namespace sprintf_internal

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return sprintf_internal::Format(format, nullptr, 0);
  } else {
    const sprintf_internal::Arg a[] = {sprintf_internal::MakeArg(args)...};
    return sprintf_internal::Format(format, a, sizeof...(Args));
  }
}

}  // namespace dravik::service
