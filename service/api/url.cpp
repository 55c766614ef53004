#include "service/api/url.h"

#include <optional>

namespace dravik::service::api {
namespace {

enum class Mode { kPath, kPathSegment, kQueryComponent };

bool In(std::string_view set, unsigned char c) { return set.find(static_cast<char>(c)) != std::string_view::npos; }

// Which bytes must be escaped (RFC 3986): unreserved bytes never; of the reserved ones, a path
// escapes only "?", a segment also "/", ";" and ",", form data all of them.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || In("-_.~", c)) return false;
  if (!In("$&+,/:;=?@", c)) return true;  // neither unreserved nor reserved
  switch (mode) {
    case Mode::kPath: return c == '?';
    case Mode::kPathSegment: return In("/;,?", c);
    case Mode::kQueryComponent: break;
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text behind %XX escapes; nothing when an escape is broken.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// A raw path may keep the sub-delimiters that EscapePath would escape.
bool ValidEncodedPath(std::string_view s) {
  for (unsigned char c : s)
    if (!In("!$&'()*+,;=:@[]%", c) && ShouldEscape(c, Mode::kPath)) return false;
  return true;
}

std::string EscapedPath(const URL& u) {
  if (!u.RawPath.empty() && ValidEncodedPath(u.RawPath)) {
    auto plain = Unescape(u.RawPath);
    if (plain && *plain == u.Path) return u.RawPath;
  }
  return EscapePath(u.Path);
}

}  // namespace

std::string EscapePath(std::string_view path) { return Escape(path, Mode::kPath); }
std::string EscapePathSegment(std::string_view segment) { return Escape(segment, Mode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [name, value] : params) {  // std::map iterates names in sorted order
    if (!out.empty()) out += '&';
    out += QueryEscape(name);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

std::string URL::String() const {
  std::string out = Scheme + "://" + Host;
  std::string path = EscapedPath(*this);
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  if (!RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  return out;
}

}  // namespace dravik::service::api
