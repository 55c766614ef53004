#include "service/util/strings/strings.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.want);
  }
}

TEST(Strings, ReplaceAll) {
  struct Case {
    const char* name;
    std::string_view s, from, to, want;
  };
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

}  // namespace
}  // namespace dravik::service::strings
