/*
 * ASCII-only case helpers and a one-pass replace sit beside the UTF-8 primitives. DecodeRune
 * decodes one sequence and serves TrimSpace and InvalidUTF8At; ToValidUTF8 scans with
 * InvalidUTF8At. CutText uses BoundaryBefore and BoundaryAfter so that the cut keeps whole
 * characters, and FitText chains the replacement and the cut.
 */
#include "service/util/strings/strings.h"

namespace dravik::service::strings {
namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The marker between a cut text's head and tail: kCutOpen, the text's whole
// size, kCutClose.
constexpr std::string_view kCutOpen = "…[cut: ";
constexpr std::string_view kCutClose = " bytes in all]…";

bool IsSpace(uint32_t r) {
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

// Length of the white-space character that begins `s`, 0 when none; an
// invalid sequence is not space.
size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  uint32_t r = 0;
  const size_t n = DecodeRune(s, 0, r);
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
  // Searching resumes after each match, so matches never overlap and the inserted `to` is never
  // searched. An empty `from` is turned away above, because find would match at start each time
  // without advancing.
  for (size_t at; (at = s.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(s, start, at - start);
    out.append(to);
  }
  out.append(s, start, std::string_view::npos);
  return out;
}

// Each loop pass removes one character until that edge is no longer space.
std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  return s;
}

size_t DecodeRune(std::string_view s, size_t i, uint32_t& r) {
  // s[i] is read unchecked, so i must be below s.size().
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t n;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if (!IsContinuation(cc)) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  // Each length has a smallest code point, and anything below it is an overlong form: C0 AF
  // decodes to 0x2F, which is below 0x80, so it is rejected.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

size_t InvalidUTF8At(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t r;
    const size_t n = DecodeRune(text, i, r);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

std::string ToValidUTF8(std::string_view text) {
  constexpr size_t kNone = std::string_view::npos;
  size_t bad = InvalidUTF8At(text);
  if (bad == kNone) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2 * kReplacementChar.size());
  size_t start = 0;
  while (bad != kNone) {
    out.append(text.substr(start, bad - start)).append(kReplacementChar);
    start = bad + 1;
    // InvalidUTF8At scans only the remainder, so its offset is relative and start is added back.
    const size_t next = InvalidUTF8At(text.substr(start));
    bad = next == kNone ? kNone : start + next;
  }
  out.append(text.substr(start));
  return out;
}

size_t BoundaryBefore(std::string_view text, size_t at) {
  // The at < text.size() test keeps text[at] in range when at equals the size.
  for (int i = 0; i < 3 && at > 0 && at < text.size() && IsContinuation(text[at]); ++i) --at;
  return at;
}

size_t BoundaryAfter(std::string_view text, size_t at) {
  for (int i = 0; i < 3 && at < text.size() && IsContinuation(text[at]); ++i) ++at;
  return at;
}

std::string CutText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The head gets the smaller half and the tail the larger: limit 5 keeps 2 head bytes and 3 tail
  // bytes. The boundary steps only shrink them, so head plus tail never exceed limit; with limit 0
  // both are empty.
  const size_t head_end = BoundaryBefore(text, limit / 2);
  const size_t tail_start = BoundaryAfter(text, text.size() - (limit - limit / 2));
  const std::string size = std::to_string(text.size());
  std::string out;
  out.reserve(head_end + kCutOpen.size() + size.size() + kCutClose.size() + (text.size() - tail_start));
  out.append(text.substr(0, head_end)).append(kCutOpen).append(size).append(kCutClose);
  out.append(text.substr(tail_start));
  return out;
}

std::optional<std::string> FitText(std::string_view text, size_t limit) {
  if (InvalidUTF8At(text) != std::string_view::npos) {
    // Replaced before the cut, so the cut meets whole characters only and the
    // replacements (3 bytes for 1) count against the limit.
    std::string valid = ToValidUTF8(text);
    if (valid.size() > limit) return CutText(valid, limit);
    return valid;
  }
  if (text.size() > limit) return CutText(text, limit);
  return std::nullopt;
}

}  // namespace dravik::service::strings
