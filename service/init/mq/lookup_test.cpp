// LookUp with names that glibc answers without asking a name server: numeric addresses,
// "localhost" from the hosts file, and a name with an empty label, which it refuses before
// making a query (no packet goes to port 53).
#include "service/init/mq/internal/lookup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

namespace dravik::service::mq::internal {
namespace {

TEST(LookUp, NamesTheHostAndTheResolversReason) {
  struct Case {
    const char* name;
    std::string host;
    std::string error;  // empty: found
  };
  const Case cases[] = {
      {"IPv4 address", "127.0.0.1", ""},
      {"IPv6 address", "::1", ""},
      {"localhost", "localhost", ""},
      {"an empty label", "a..b", "dial tcp: lookup a..b: Name or service not known"},
      {"a space", "broker one", "dial tcp: lookup broker one: Name or service not known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = LookUp(c.host, 1883);
    if (c.error.empty()) {
      ASSERT_TRUE(found) << found.error().Text();
      ASSERT_NE(found->get(), nullptr);
      EXPECT_EQ(found->get()->ai_socktype, SOCK_STREAM);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace dravik::service::mq::internal
