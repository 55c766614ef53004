/*
 * Checks the default option values, and that the key function returns the key for HMAC methods but
 * the shared invalid-token error for any other.
 */
#include "service/pkg/auth/jwtauth/jwtauth.h"

#include <gtest/gtest.h>

#include "service/pkg/auth/auth.h"

namespace dravik::service::jwtauth {
namespace {

TEST(DefaultOptions, ValuesAndKeyFunction) {
  const options o = DefaultOptions("k3yK3yk3yK3yk3");
  EXPECT_EQ(o.signingMethod, "HS512");
  EXPECT_EQ(o.expired, 7200);
  EXPECT_EQ(o.tokenType, "Bearer");
  struct Case {
    const char* method;
    bool ok;
  };
  for (const Case& c : {Case{"HS256", true}, Case{"HS512", true}, Case{"RS256", false}, Case{"none", false}}) {
    SCOPED_TRACE(c.method);
    auto key = o.keyfunc(Token{c.method});
    ASSERT_EQ(key.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*key, "k3yK3yk3yK3yk3");
    } else {
      // The key function returns the same error that ErrInvalidToken() gives, which Is matches.
      EXPECT_TRUE(key.error().Is(auth::ErrInvalidToken()));
      EXPECT_EQ(key.error().Text(), "无效令牌");
    }
  }
}

}  // namespace
}  // namespace dravik::service::jwtauth
