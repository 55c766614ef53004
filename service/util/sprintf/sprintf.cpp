/*
 * Go-style printf formatting. Format copies the literal text and parses each verb's flags, width
 * and precision into a FmtSpec. It then calls the next argument's thunk with a Printer that is
 * bound to the shared output string and to that spec. The Printer's String, Int, Uint, Float and
 * Bool methods produce the text for the verb and finish through Pad, which applies the width. A
 * verb that does not suit the value goes through BadVerb instead. Misuse is reported in the output
 * rather than thrown: missing or extra arguments, a trailing '%' and multi-byte verbs each leave a
 * "%!" marker.
 */
#include "service/util/sprintf/sprintf.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "service/util/strings/strings.h"

namespace dravik::service {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Counts characters as the bytes that are not UTF-8 continuation bytes (10xxxxxx), so Pad measures
// width in characters: a 3-byte CJK character counts once.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Printable in the sense of Go's unicode.IsPrint for the characters this
// system meets: controls, format characters, separators other than the ASCII
// blank, private-use code points and noncharacters are not printable.
bool IsPrint(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA1 || r == 0xAD) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E || r == 0x1680) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || (r >= 0xE000 && r <= 0xF8FF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r == 0x110BD || (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A)) return false;
  if (r >= 0xE0000) return false;
  return true;
}

void AppendHexEscape(std::string& out, char kind, uint32_t r, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

// Shortest round-trip digits of v (no sign) and its decimal exponent:
// v = 0.d1d2d3... * 10^(exp+1), as in "d1.d2d3e<exp>".
void ShortestDigits(double v, std::string& digits, int& exp) {
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double;
  // 1234567 gives "1.234567e+06". The digits are the text before 'e' without the point.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  const size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  exp = std::atoi(std::string(s.substr(e + 1)).c_str());
}

std::string FormatFloat(double v, char verb, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  std::to_chars_result res;
  switch (verb) {
    case 'e':
    case 'E': res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, prec < 0 ? 6 : prec); break;
    case 'f':
    case 'F': res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec < 0 ? 6 : prec); break;
    default: {  // 'g', 'G', 'v'
      if (prec >= 0) {
        res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, prec == 0 ? 1 : prec);
        break;
      }
      std::string digits;
      int exp;
      // With no precision, the form follows the decimal exponent: exponents -4 to 5 print fixed
      // and the rest scientific, both with the shortest digits. So 123456 (exponent 5) gives
      // "123456", 1e6 (exponent 6) gives "1e+06", and 0.00001 (exponent -5) gives "1e-05".
      ShortestDigits(v, digits, exp);
      // Zero and -0 are forced into the fixed branch, so they print as "0" and "-0".
      if (v == 0) exp = 0;
      if (exp < -4 || exp >= 6) {
        res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
      } else {
        res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
      }
    }
  }
  std::string s(buf, res.ptr - buf);
  if (verb == 'E' || verb == 'G') {
    for (char& c : s)
      if (c == 'e') c = 'E';
  }
  return s;
}

}  // namespace

// A byte that starts no valid sequence is written as \xNN, and the scan moves on by that one byte
// only, so valid characters after it are still recognised and kept.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    const size_t n = strings::DecodeRune(s, i, r);
    if (n == 0) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F)
            AppendHexEscape(out, 'x', r, 2);
          else if (r < 0x10000)
            AppendHexEscape(out, 'u', r, 4);
          else
            AppendHexEscape(out, 'U', r, 8);
      }
    }
    i += n;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

std::string FormatFloatV(double v) { return FormatFloat(v, 'v', -1); }

// Width counts characters and never truncates; '-' puts the fill on the right. A '0' fill would
// land before any sign, so IntDigits and Float place their own zeros after the sign. For example,
// "ab" at width 5 gives "   ab", or "ab   " with '-'.
void Printer::Pad(std::string_view s) {
  const size_t n = RuneCount(s);
  if (spec_.width < 0 || n >= static_cast<size_t>(spec_.width)) {
    out_.append(s);
    return;
  }
  const std::string fill(spec_.width - n, spec_.zero && !spec_.minus ? '0' : ' ');
  if (spec_.minus) {
    out_.append(s);
    out_ += fill;
  } else {
    out_ += fill;
    out_.append(s);
  }
}

void Printer::BadVerb(std::string_view type, std::string_view value) {
  out_ += "%!";
  out_ += spec_.verb;
  out_ += '(';
  out_.append(type);
  out_ += '=';
  out_.append(value);
  out_ += ')';
}

void Printer::String(std::string_view s) {
  switch (spec_.verb) {
    case 's':
    case 'v':
      // Precision counts characters: each step skips one byte and then its continuation bytes, so
      // "%.2s" of four 3-byte characters keeps 6 bytes.
      if (spec_.prec >= 0) {
        size_t i = 0;
        for (int k = 0; k < spec_.prec && i < s.size(); ++k) {
          ++i;
          while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        }
        s = s.substr(0, i);
      }
      Pad(s);
      return;
    case 'q': Pad(Quote(s)); return;
    case 'x':
    case 'X': {
      std::string h;
      for (unsigned char c : s) {
        // Each byte becomes two hex digits, high nibble first; byte 0xFF gives "ff" for %x and
        // "FF" for %X.
        h += spec_.verb == 'x' ? kHex[c >> 4] : static_cast<char>(std::toupper(kHex[c >> 4]));
        h += spec_.verb == 'x' ? kHex[c & 15] : static_cast<char>(std::toupper(kHex[c & 15]));
      }
      Pad(h);
      return;
    }
    default: BadVerb("string", s);
  }
}

namespace {

// Precision is a minimum digit count, so "%.3d" of 7 gives "007". The '0' flag applies only
// without a precision and fills zeros between the sign and the digits. For example, "%05d" of -42
// has sign "-" and digits "42", three characters in all, so two zeros are inserted and the result
// is "-0042".
void IntDigits(Printer& p, bool negative, uint64_t mag) {
  const FmtSpec& spec = p.spec();
  int base = 10;
  switch (spec.verb) {
    case 'x':
    case 'X': base = 16; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, res.ptr - buf);
  if (spec.verb == 'X')
    for (char& c : digits) c = static_cast<char>(std::toupper(c));
  if (spec.prec >= 0 && digits.size() < static_cast<size_t>(spec.prec))
    digits.insert(0, spec.prec - digits.size(), '0');
  std::string sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  if (spec.zero && !spec.minus && spec.prec < 0 && spec.width > 0) {
    const size_t len = sign.size() + digits.size();
    if (len < static_cast<size_t>(spec.width)) digits.insert(0, spec.width - len, '0');
  }
  // The zero flag is cleared so that the final Pad fills with spaces only; the temporary Printer
  // writes to the same output string.
  FmtSpec plain = spec;
  plain.zero = false;
  Printer(p.out(), plain).Pad(sign + digits);
}

bool IsIntVerb(char v) { return v == 'd' || v == 'v' || v == 'x' || v == 'X' || v == 'o' || v == 'b'; }

// Encodes the value as 1 to 4 UTF-8 bytes by range. Values above U+10FFFF become U+FFFD, including
// negative ints, which Int turns into huge uint64 values. For example, 0x6C49 is in the 3-byte
// range and gives "汉".
void RuneVerb(Printer& p, uint64_t r) {
  std::string s;
  const auto cp = static_cast<uint32_t>(r > 0x10FFFF ? 0xFFFD : r);
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  p.Pad(s);
}

}  // namespace

void Printer::Int(int64_t v, std::string_view type) {
  if (spec_.verb == 'c') return RuneVerb(*this, static_cast<uint64_t>(v));
  if (!IsIntVerb(spec_.verb)) return BadVerb(type, std::to_string(v));
  // The magnitude is taken in unsigned arithmetic, so INT64_MIN yields 9223372036854775808 without
  // signed overflow.
  const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  IntDigits(*this, v < 0, mag);
}

void Printer::Uint(uint64_t v, std::string_view type) {
  if (spec_.verb == 'c') return RuneVerb(*this, v);
  if (!IsIntVerb(spec_.verb)) return BadVerb(type, std::to_string(v));
  IntDigits(*this, false, v);
}

void Printer::Float(double v) {
  switch (spec_.verb) {
    case 'v':
    case 'g':
    case 'G':
    case 'e':
    case 'E':
    case 'f':
    case 'F': break;
    default: return BadVerb("float64", FormatFloatV(v));
  }
  std::string s = FormatFloat(v, spec_.verb, spec_.prec);
  if (spec_.plus && s[0] != '-' && s[0] != '+') s.insert(0, 1, '+');
  // Zeros go after any sign and are never added to NaN or infinities; once s fills the width, Pad
  // adds nothing.
  if (spec_.zero && !spec_.minus && spec_.width > 0 && std::isfinite(v) &&
      s.size() < static_cast<size_t>(spec_.width)) {
    const size_t at = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    s.insert(at, spec_.width - s.size(), '0');
  }
  Pad(s);
}

void Printer::Bool(bool v) {
  if (spec_.verb == 't' || spec_.verb == 'v') return Pad(v ? "true" : "false");
  BadVerb("bool", v ? "true" : "false");
}

namespace sprintf_internal {

void FormatBuiltin(Printer& p, std::string_view v) { p.String(v); }
void FormatBuiltin(Printer& p, const char* v) { p.String(v ? std::string_view(v) : std::string_view()); }
void FormatBuiltin(Printer& p, bool v) { p.Bool(v); }
void FormatBuiltin(Printer& p, double v) { p.Float(v); }
// Other verbs write "%!d(<nil>)", with no type name and no padding.
void FormatBuiltin(Printer& p, std::nullptr_t) {
  if (p.spec().verb == 'v' || p.spec().verb == 's') return p.Pad("<nil>");
  p.out() += "%!";
  p.out() += p.spec().verb;
  p.out() += "(<nil>)";
}

std::string Format(std::string_view f, const Arg* args, size_t n) {
  std::string out;
  out.reserve(f.size() + 16 * n);
  size_t next = 0;
  for (size_t i = 0; i < f.size();) {
    const size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    FmtSpec spec;
    for (; i < f.size(); ++i) {
      const char c = f[i];
      if (c == '+')
        spec.plus = true;
      else if (c == '-')
        spec.minus = true;
      else if (c == '#')
        spec.sharp = true;
      else if (c == ' ')
        spec.space = true;
      else if (c == '0')
        spec.zero = true;
      else
        break;
    }
    // Reads decimal digits into dst, capped at 1000000 so that a long run cannot overflow int.
    // With no digit, dst keeps its value: width stays -1, and "%.s" leaves the precision at 0.
    auto number = [&](int& dst) {
      if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        dst = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') dst = std::min(dst * 10 + (f[i++] - '0'), 1000000);
      }
    };
    number(spec.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      spec.prec = 0;
      number(spec.prec);
    }
    // A format that ends inside a verb, such as "abc%" or "%5", gets "%!(NOVERB)", and any
    // arguments not yet used are then listed as EXTRA.
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one rune.
    uint32_t r;
    size_t len = strings::DecodeRune(f, i, r);
    if (len == 0) len = 1;
    const std::string_view verb = f.substr(i, len);
    i += len;
    // "%%" prints one '%' and uses no argument, even with flags or a width written before it.
    if (verb == "%") {
      out += '%';
      continue;
    }
    spec.verb = len == 1 ? verb[0] : '?';
    if (spec.verb == 'v' && spec.plus) {
      // "+" with "v" asks for the detailed form, not for a sign.
      spec.plus = false;
      spec.plus_v = true;
    }
    // The loop goes on, so later literal text still appears after "%!s(MISSING)".
    if (next >= n) {
      out += "%!";
      out.append(verb);
      out += "(MISSING)";
      continue;
    }
    if (len != 1) {
      // Multi-byte verbs are never valid; report them with the value.
      std::string v;
      FmtSpec vs;
      Printer vp(v, vs);
      args[next].fn(vp, args[next].p);
      out += "%!";
      out.append(verb);
      out += '(';
      out += args[next].type;
      out += '=';
      out += v;
      out += ')';
      ++next;
      continue;
    }
    Printer p(out, spec);
    args[next].fn(p, args[next].p);
    ++next;
  }
  // Unused arguments are listed in order, each rendered with the default %v spec, such as
  // "%!(EXTRA int=3)".
  if (next < n) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < n; ++k) {
      if (k > next) out += ", ";
      out += args[k].type;
      out += '=';
      Printer p(out, FmtSpec{});
      args[k].fn(p, args[k].p);
    }
    out += ')';
  }
  return out;
}

}  // namespace sprintf_internal
}  // namespace dravik::service
