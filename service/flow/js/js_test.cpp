/*
 * Checks that the embedded Moment.js and Lodash texts are whole: each is over 70000 bytes, begins
 * and ends with its library's own first and last bytes, and holds no NUL byte.
 */
#include "service/flow/js/js.h"

#include <gtest/gtest.h>

namespace dravik::service::flow::js {
namespace {

TEST(JsTest, TextsAreTheWholePinnedLibraries) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view head;
    std::string_view tail;
  };
  const Case cases[] = {
      {"moment", Moment, "//! moment.js\n//! version : 2.29.1\n", "return hooks;\n\n})));\n"},
      {"lodash", Lodash, "/**\n * @license\n * Lodash", "}).call(this);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(c.text.size(), 70000u);
    EXPECT_TRUE(c.text.starts_with(c.head)) << c.text.substr(0, 80);
    EXPECT_TRUE(c.text.ends_with(c.tail)) << c.text.substr(c.text.size() - 80);
    EXPECT_EQ(c.text.find('\0'), std::string_view::npos);
  }
}

}  // namespace
}  // namespace dravik::service::flow::js
