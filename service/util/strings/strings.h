// strings: the small text helpers every package would otherwise write again:
// ASCII case mapping and comparison, a guarded replace-all and a Unicode
// white-space trim. Stateless and locale-free; any thread.
#pragma once

#include <string>
#include <string_view>

namespace dravik::service::strings {

// Only 'A'-'Z' and 'a'-'z' change; every other byte (UTF-8 included) stays.
constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// Same length and the same bytes once ASCII letters are lower-cased.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// `s` with every non-overlapping `from`, leftmost first, replaced by `to` in
// one pass (text put in is not searched again). An empty `from` replaces
// nothing.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// `s` without leading and trailing white space, as Go's strings.TrimSpace:
// ASCII \t \n \v \f \r and space, U+0085, U+00A0 and the other Unicode
// White_Space code points, read as UTF-8 (an invalid sequence is not space).
std::string_view TrimSpace(std::string_view s);

}  // namespace dravik::service::strings
