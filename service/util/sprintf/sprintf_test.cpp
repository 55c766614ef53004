/*
 * Table tests for Sprintf and Quote that compare exact output, covering verbs, flags, width,
 * precision, the "%!" markers and Go's %v float form.
 */
#include "service/util/sprintf/sprintf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dravik::service {
namespace {

TEST(Sprintf, VerbsAndValues) {
  struct Case {
    std::string got, want;
  };
  const std::string s = "abc";
  const Case cases[] = {
      {Sprintf("fail job %d: %s", int64_t{42}, "boom"), "fail job 42: boom"},
      {Sprintf("%s", s), "abc"},
      {Sprintf("%v|%v|%v", 5, true, "x"), "5|true|x"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%5s|%-5s|", "ab", "ab"), "   ab|ab   |"},
      {Sprintf("%.2s", "汉字测试"), "汉字"},
      {Sprintf("%03d|%+d|%x|%X", 7, 7, 255, 255), "007|+7|ff|FF"},
      {Sprintf("%d", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%d", "abc"), "%!d(string=abc)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%s %s", "a"), "a %!s(MISSING)"},
      {Sprintf("%s", "a", 3), "a%!(EXTRA int=3)"},
      {Sprintf("abc%"), "abc%!(NOVERB)"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%c", 0x6C49), "汉"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, FloatsInGoValueForm) {
  struct Case {
    double v;
    const char* want;
  };
  // Values on both sides of the switch points: exponents 5 and -4 print fixed, while 6 and -5
  // print scientific.
  const Case cases[] = {
      {5, "5"},
      {0.5, "0.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5, "-2.5"},
      {0, "0"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
  };
  // The value is streamed into the failure message, so a failing case shows which double it was.
  for (const auto& c : cases) EXPECT_EQ(Sprintf("%v", c.v), c.want) << c.v;
  EXPECT_EQ(Sprintf("%.2f|%e|%f", 3.14159, 1500.0, 2.0), "3.14|1.500000e+03|2.000000");
}

TEST(Quote, EscapesLikeGo) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("服务启动"), "\"服务启动\"");
  EXPECT_EQ(Quote("a\tb\x01"
                  "c\x7f"),
            "\"a\\tb\\x01c\\x7f\"");
  // A lone invalid byte is escaped as \x with that byte's value; it is not replaced.
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("\u3000\u200b"), "\"\\u3000\\u200b\"");
  EXPECT_EQ(Quote("back\\slash"), "\"back\\\\slash\"");
}

}  // namespace
}  // namespace dravik::service
