/*
 * Table cases for GetNumberExp, covering non-ASCII text around the digits, a lone or doubled
 * minus, leading, trailing and second dots, a digit run beyond any integer type, and full-width
 * digits.
 */
#include "service/util/numberx/numberx.h"

#include <gtest/gtest.h>

namespace dravik::service::numberx {
namespace {

TEST(GetNumberExp, LeftmostLongest) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "--5" gives "-5" because the first "-" is followed by "-" rather than a digit.
  const Case cases[] = {
      {"前3天", "3"},
      {"-2.5 天", "-2.5"},
      {"1.2.3", "1.2"},
      {"3.", "3"},
      {"a-b7", "7"},
      {"无数字", ""},
      {"", ""},
      {"前-2天", "-2"},
      {"--5", "-5"},
      {"前 3 天", "3"},
      {"x12.50y", "12.50"},
      {"-", ""},
      {".5", "5"},
      {"前99999999999999999999天", "99999999999999999999"},
      {"１２", ""},  // full-width digits are not ASCII digits
  };
  for (const auto& c : cases) EXPECT_EQ(GetNumberExp(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace dravik::service::numberx
