#include "service/util/strings/strings.h"

namespace dravik::service::strings {
namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space character that begins `s`, 0 when none. Every
// such character is at most three bytes long in UTF-8, so longer forms are
// not decoded; an overlong form is invalid, hence not space.
size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  char32_t r = 0;
  size_t n = 0;
  if (b0 < 0x80) {
    r = b0;
    n = 1;
  } else if ((b0 & 0xE0) == 0xC0 && s.size() >= 2 && IsContinuation(s[1])) {
    r = (char32_t{b0} & 0x1F) << 6 | (static_cast<unsigned char>(s[1]) & 0x3F);
    n = r >= 0x80 ? 2 : 0;
  } else if ((b0 & 0xF0) == 0xE0 && s.size() >= 3 && IsContinuation(s[1]) && IsContinuation(s[2])) {
    r = (char32_t{b0} & 0x0F) << 12 | (char32_t{static_cast<unsigned char>(s[1])} & 0x3F) << 6 |
        (static_cast<unsigned char>(s[2]) & 0x3F);
    n = r >= 0x800 ? 3 : 0;
  }
  return n != 0 && IsSpace(r) ? n : 0;
}

// Length of the white-space character that ends `s`, 0 when none. The last
// character starts at the last byte that is not a continuation byte (looking
// back at most four bytes) and must run exactly to the end.
size_t SpaceAtBack(std::string_view s) {
  for (size_t k = 1; k <= 4 && k <= s.size(); ++k) {
    if (IsContinuation(static_cast<unsigned char>(s[s.size() - k]))) continue;
    return SpaceAtFront(s.substr(s.size() - k)) == k ? k : 0;
  }
  return 0;
}

}  // namespace

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  return true;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (size_t at; (at = s.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(s, start, at - start);
    out.append(to);
  }
  out.append(s, start, std::string_view::npos);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  return s;
}

}  // namespace dravik::service::strings
