// strings: the small text helpers every package would otherwise write again:
// ASCII case mapping and comparison, a guarded replace-all, a Unicode
// white-space trim, and the UTF-8 rules (decoding, validity, character
// boundaries, a cut that keeps head and tail). Stateless and locale-free; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// UTF-8 form of U+FFFD, the replacement character.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Decodes the UTF-8 sequence at s[i] into r; its length, or 0 when the byte
// there starts no valid sequence (an overlong form, a surrogate, a code point
// above U+10FFFF, a stray continuation byte or a sequence cut short).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& r);

// The offset of the first byte of `text` that starts no valid UTF-8 sequence,
// or npos when `text` is valid.
size_t InvalidUTF8At(std::string_view text);

// `text` with each byte that starts no valid UTF-8 sequence replaced by one
// U+FFFD, as Go's decoders read such a byte and as the JSON encoder writes it
// ("\xE6\xB1" gives two); valid sequences stay byte for byte.
std::string ToValidUTF8(std::string_view text);

// The character boundary at or before `at` (at most text.size()), and the one
// at or after it: a UTF-8 character is at most 4 bytes, so each steps over at
// most 3 continuation bytes (and stops there in text that is not UTF-8).
size_t BoundaryBefore(std::string_view text, size_t at);
size_t BoundaryAfter(std::string_view text, size_t at);

// `text` as it is when at most `limit` bytes long; else its head and its tail
// with the marker "…[cut: N bytes in all]…" between them, N the size of
// `text`. Head and tail take half the limit each and end on character
// boundaries, so the result is at most `limit` bytes plus the marker. The
// tail is kept because that is where an error text names its cause
// ("...: connection refused").
std::string CutText(std::string_view text, size_t limit);

// A text that may leave the process: made valid UTF-8 (ToValidUTF8), then
// cut to `limit` (CutText; its N is then the size after the replacement).
// None when `text` is fit as it is, so the common case is neither copied nor
// changed.
std::optional<std::string> FitText(std::string_view text, size_t limit);

}  // namespace dravik::service::strings
