/*
 * Table tests for the strings helpers, each case named through SCOPED_TRACE. They cover case
 * mapping, ASCII fold comparison, ReplaceAll, TrimSpace on ASCII, Unicode and malformed UTF-8, and
 * the UTF-8 validity, replacement, cut and fit functions, with expected results worked out byte by
 * byte.
 */
#include "service/util/strings/strings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dravik::service::strings {
namespace {

TEST(Strings, CaseMapping) {
  struct Case {
    const char* name;
    std::string_view in, lower, upper;
  };
  const Case cases[] = {
      {"empty", "", "", ""},
      {"letters", "Content-Type", "content-type", "CONTENT-TYPE"},
      {"edges of the ranges", "@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},
      {"digits and signs", "0-9_+ ", "0-9_+ ", "0-9_+ "},
      {"UTF-8 stays", "Ä前é\xC3\xA9", "Ä前é\xC3\xA9", "Ä前é\xC3\xA9"},
      {"bytes above 0x7F stay", "\x80\xC1\xDA\xFF", "\x80\xC1\xDA\xFF", "\x80\xC1\xDA\xFF"},
      {"inner NUL", std::string_view("a\0B", 3), std::string_view("a\0b", 3), std::string_view("A\0B", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToLowerASCII(c.in), c.lower);
    EXPECT_EQ(ToUpperASCII(c.in), c.upper);
    // Each byte is also checked through the single-char overloads, so the string and char forms
    // must agree.
    for (size_t i = 0; i < c.in.size(); ++i) {
      EXPECT_EQ(ToLowerASCII(c.in[i]), c.lower[i]);
      EXPECT_EQ(ToUpperASCII(c.in[i]), c.upper[i]);
    }
  }
}

TEST(Strings, EqualFoldASCII) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"cluster", "CLUSTER", true},
      {"RaBbIt", "rAbBiT", true},
      {"name", "names", false},
      {"names", "name", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},
      {"é", "É", false},  // only ASCII letters fold
      {"\xC3\xA9", "\xC3\xA9", true},
      {"a-b", "A_B", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want);
    // Each pair is checked both ways, since the comparison must be symmetric.
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.want);
  }
}

TEST(Strings, ReplaceAll) {
  struct Case {
    const char* name;
    std::string_view s, from, to, want;
  };
  // The edge rules: an empty `from`, whole-text matches, and leftmost non-overlapping matches
  // ("aaa" with "aa" gives "ba"). Text that only forms a match after replacement stays as it is,
  // because the output is never rescanned.
  const Case cases[] = {
      {"empty from replaces nothing", "abc", "", "x", "abc"},
      {"empty text", "", "a", "b", ""},
      {"no match", "abc", "d", "x", "abc"},
      {"every match", "a.b.c", ".", "::", "a::b::c"},
      {"whole text", "abc", "abc", "", ""},
      {"to empty", "${a}", "${", "", "a}"},
      {"non-overlapping, leftmost first", "aaa", "aa", "b", "ba"},
      {"inserted text is not searched again", "ab", "a", "aa", "aab"},
      {"replacement forms a new match", "aab", "ab", "b", "ab"},
      {"query marker", R"({"@#$gt":1,"k":"@#$in"})", "@#$", "$", R"({"$gt":1,"k":"$in"})"},
      {"UTF-8", "前3天前", "前", "后", "后3天后"},
      {"inner NUL", std::string_view("a\0a", 3), std::string_view("\0", 1), "-", "a-a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplaceAll(c.s, c.from, c.to), c.want);
  }
}

TEST(Strings, TrimSpace) {
  struct Case {
    const char* name;
    std::string_view in, want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"only space", " \t\n\v\f\r ", ""},
      {"nothing to trim", "a b", "a b"},
      {"inner space stays", "  a \t b  ", "a \t b"},
      {"NUL is not space", std::string_view("\0a\0", 3), std::string_view("\0a\0", 3)},
      {"U+0085 and U+00A0", "\u0085\u00a0x\u00a0\u0085", "x"},
      {"U+1680", "\u1680x\u1680", "x"},
      {"U+2000 to U+200A", "\u2000\u2005\u200ax\u200a\u2001", "x"},
      {"U+200B is not space", "\u200bx\u200b", "\u200bx\u200b"},
      {"line and paragraph separators", "\u2028x\u2029", "x"},
      {"U+202F, U+205F, U+3000", "\u202f\u205f\u3000x\u3000\u205f\u202f", "x"},
      {"U+FEFF is not space", "\ufeffx", "\ufeffx"},
      {"mixed", " \u3000\t{\"code\":1}\r\n\u00a0", "{\"code\":1}"},
      {"other characters stay", "前 天", "前 天"},
      {"overlong U+0085 is not space", "\xE0\x82\x85x\xE0\x82\x85", "\xE0\x82\x85x\xE0\x82\x85"},
      {"overlong space is not space", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {"cut U+3000 is not space", "\xE3\x80x\xE3\x80", "\xE3\x80x\xE3\x80"},
      {"lone continuation bytes stay", "\x85x\xA0", "\x85x\xA0"},
      {"space behind a stray lead byte", "x\xE3\u00a0", "x\xE3"},
      {"continuation run before the end", "x\x80\x80\x80\x80", "x\x80\x80\x80\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(UTF8, CutTextKeepsShortTextsAndKeepsHeadAndTailOfLongOnes) {
  const std::string han = "统";  // 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string want;
  };
  // The head keeps limit/2 bytes and the tail the rest, each moved outwards off continuation
  // bytes. For "a" + han + "bb" + han + "c" (10 bytes, limit 6), the head end steps back from 3 to
  // 1 and the tail start forward from 7 to 9, leaving "a" and "c". In the four-byte case (9 bytes,
  // limit 6), the head end goes from 3 to 0 and the tail start from 6 to 9, leaving only the
  // marker. With twelve continuation bytes and limit 10, the steps stop after three: the head end
  // goes from 5 to 2 and the tail start from 7 to 10.
  const Case cases[] = {
      {"empty", "", 4, ""},
      {"short, with printf verbs", "100% %d %s%!", 64, "100% %d %s%!"},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"one byte over", "abcde", 4, "ab…[cut: 5 bytes in all]…de"},
      {"odd limit: the tail takes the larger half", "abcdefgh", 5, "ab…[cut: 8 bytes in all]…fgh"},
      {"limit 1: tail only", "abc", 1, "…[cut: 3 bytes in all]…c"},
      {"limit 0: marker only", "abc", 0, "…[cut: 3 bytes in all]…"},
      {"cuts after whole characters", han + han + han + han, 6, han + "…[cut: 12 bytes in all]…" + han},
      {"cuts inside characters step outwards of them", "a" + han + "bb" + han + "c", 6, "a…[cut: 10 bytes in all]…c"},
      {"cuts inside four-byte characters at both ends", smile + "x" + smile, 6, "…[cut: 9 bytes in all]…"},
      {"four-byte characters kept whole", smile + "xy" + smile, 9, smile + "…[cut: 10 bytes in all]…y" + smile},
      {"continuation bytes only: at most three stepped over", std::string(12, '\x80'), 10,
       std::string(2, '\x80') + "…[cut: 12 bytes in all]…" + std::string(2, '\x80')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutText(c.text, c.limit), c.want);
  }
  // A long error text: the head says what failed, the tail why.
  constexpr size_t kLimit = size_t{64} << 10;
  // The text is all single-byte characters, so the boundaries never move: head and tail are
  // exactly kLimit/2 each, and the result is kLimit bytes plus the marker.
  const std::string big = "Get \"" + std::string(5'000'000, 'x') + "\": Out of memory";
  const std::string cut = CutText(big, kLimit);
  const std::string marker = "…[cut: " + std::to_string(big.size()) + " bytes in all]…";
  EXPECT_EQ(cut, big.substr(0, kLimit / 2) + marker + big.substr(big.size() - kLimit / 2));
  EXPECT_EQ(cut.size(), kLimit + marker.size());
  EXPECT_TRUE(cut.ends_with("xxx\": Out of memory"));
  // A text exactly at the limit comes back unchanged.
  EXPECT_EQ(CutText(std::string(kLimit, 'x'), kLimit), std::string(kLimit, 'x'));
}

TEST(UTF8, InvalidUTF8IsReplacedByteByByte) {
  const std::string r = std::string(kReplacementChar);
  struct Case {
    const char* name;
    std::string text;
    size_t invalid_at;  // npos: valid
    std::string want;
  };
  constexpr size_t kValid = std::string_view::npos;
  // Each case gives the offset of the first bad byte and the replaced text. Cut-short, overlong,
  // surrogate and out-of-range sequences give one replacement per byte, not one per sequence.
  const Case cases[] = {
      {"empty", "", kValid, ""},
      {"ASCII", "fail job 7: %s", kValid, "fail job 7: %s"},
      {"two, three and four bytes", "é统\xF0\x9F\x98\x80", kValid, "é统\xF0\x9F\x98\x80"},
      {"edges of the ranges",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", kValid,
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"U+FFFD itself", r + "x", kValid, r + "x"},
      {"a platform reply", "\xff\xfe\x81 boom \xc3", 0, r + r + r + " boom " + r},
      {"stray continuation byte", "a\x80z", 1, "a" + r + "z"},
      {"lead byte then ASCII", "a\xC3z", 1, "a" + r + "z"},
      {"truncated three-byte sequence, one per byte", "x\xE6\xB1", 1, "x" + r + r},
      {"truncated four-byte sequence", "\xF0\x9F\x98", 0, r + r + r},
      {"overlong two bytes (C0 AF, C1 BF)", "\xC0\xAF\xC1\xBF", 0, r + r + r + r},
      {"overlong three bytes", "\xE0\x80\xAF", 0, r + r + r},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, r + r + r + r},
      {"surrogates", "ok\xED\xA0\x80\xED\xBF\xBF", 2, "ok" + r + r + r + r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80\xF5\x80\x80\x80", 0, r + r + r + r + r + r + r + r},
      {"bytes that start nothing", "\xF8\xFF", 0, r + r},
      {"NUL stays", std::string("a\0b", 3), kValid, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InvalidUTF8At(c.text), c.invalid_at);
    EXPECT_EQ(ToValidUTF8(c.text), c.want);
    // The replaced text must itself be valid.
    EXPECT_EQ(InvalidUTF8At(ToValidUTF8(c.text)), kValid);
  }
}

TEST(UTF8, FitTextLeavesFitTextsAloneAndMakesOthersValidAndShort) {
  const std::string r = std::string(kReplacementChar);
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::optional<std::string> want;  // none: fit as it is
  };
  // "ab\xff\xfe" becomes "ab" plus two 3-byte replacements, 8 bytes in all. With limit 4 the head
  // keeps "ab", and the tail start 6 falls inside the second replacement and steps forward to 8,
  // so the tail is empty. In the last case, the 16-byte result keeps 4 head bytes (a replacement
  // and "x") and a tail from offset 12 ("x" and a replacement).
  const Case cases[] = {
      {"short and valid", "处理结果错误: boom", 64, std::nullopt},
      {"exactly the limit", "abcd", 4, std::nullopt},
      {"invalid", "\xff boom", 64, r + " boom"},
      {"long", "abcdefgh", 4, "ab…[cut: 8 bytes in all]…gh"},
      // The replacements count against the limit, and no cut meets a half character.
      {"invalid and long once replaced", "ab\xff\xfe", 4, "ab…[cut: 8 bytes in all]…"},
      {"invalid and long", "\xff" + std::string(10, 'x') + "\xfe", 8, r + "x…[cut: 16 bytes in all]…x" + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FitText(c.text, c.limit), c.want);
  }
}

}  // namespace
}  // namespace dravik::service::strings
