/*
 * Tests URIFor and NewMongoDB without a running server. They check the option values written into
 * the URI, the errors for addresses libmongoc rejects, and the ping failure and clean-up when the
 * client points at a loopback port with no listener. Log output is captured through
 * logger::SetOutput so the tests can match the warning and close-error lines.
 */
#include "service/init/mongodb/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "service/init/mongodb/internal/uri.h"
#include "service/logger/logger.h"
#include "tests/mocks/logger/logger_testing.h"

namespace dravik::service::mongodb {
namespace {

// The stored value of an option (mongoc_uri_get_option_as_int32 hides a 0).
int32_t Option(const mongoc_uri_t* uri, const char* name) {
  bson_iter_t it;
  const bson_t* opts = mongoc_uri_get_options(uri);
  // Looks the option up case-insensitively in the URI's options document and returns -1 when it is
  // absent, so an absent option is distinguished from a stored 0.
  if (opts == nullptr || !bson_iter_init_find_case(&it, opts, name)) return -1;
  return bson_iter_int32(&it);
}

config::Mongo Settings(std::string addr) {
  config::Mongo c;
  c.Addr = std::move(addr);
  return c;
}

TEST(URIFor, OptionsAlwaysSetAndOverrideTheURI) {
  struct Case {
    const char* name;
    config::Mongo settings;
    int32_t pool, heartbeat_ms, idle_ms;
  };
  // The "zeros" case shows the defaults overriding the URI: PoolSize 0 gives 100 instead of 3,
  // HeartbeatInterval 0 gives 500, and MaxConnIdleTime 0 stores 0 instead of 9.
  const std::vector<Case> cases = {
      {"seconds to milliseconds",
       {.Addr = "mongodb://127.0.0.1/", .DBName = "", .PoolSize = 7, .HeartbeatInterval = 10, .MaxConnIdleTime = 30},
       7,
       10000,
       30000},
      {"URI values overridden",
       {.Addr =
            "mongodb://127.0.0.1/?maxPoolSize=3&heartbeatFrequencyMS=20000&maxIdleTimeMS=9&serverSelectionTryOnce=true",
        .DBName = "",
        .PoolSize = 5,
        .HeartbeatInterval = 2,
        .MaxConnIdleTime = 1},
       5,
       2000,
       1000},
      {"zeros", Settings("mongodb://127.0.0.1/?maxPoolSize=3&maxIdleTimeMS=9"), 100, 500, 0},
      {"largest values",
       {.Addr = "mongodb://127.0.0.1/",
        .DBName = "",
        .PoolSize = UINT64_MAX,
        .HeartbeatInterval = 65535,
        .MaxConnIdleTime = 65535},
       INT32_MAX,
       65535000,
       65535000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto uri = internal::URIFor(c.settings);
    ASSERT_TRUE(uri) << uri.error().Text();
    EXPECT_EQ(Option(uri->get(), MONGOC_URI_MAXPOOLSIZE), c.pool);
    EXPECT_EQ(Option(uri->get(), MONGOC_URI_HEARTBEATFREQUENCYMS), c.heartbeat_ms);
    EXPECT_EQ(Option(uri->get(), MONGOC_URI_MAXIDLETIMEMS), c.idle_ms);
    // The fallback is true, so this check passes only if false is actually stored.
    EXPECT_FALSE(mongoc_uri_get_option_as_bool(uri->get(), MONGOC_URI_SERVERSELECTIONTRYONCE, true));
  }
}

TEST(NewMongoDB, UnparsableURIGivesNoClientAndNoCleanup) {
  struct Case {
    const char* addr;
    std::string want;
  };
  // The last address has a valid scheme, but libmongoc rejects heartbeatFrequencyMS below 500
  // while parsing, so the failure still comes from URIFor, with no client and no clean-up.
  const std::vector<Case> cases = {
      {"not a uri", "创建Mongo客户端错误: Invalid URI Schema, expecting 'mongodb://' or 'mongodb+srv://'"},
      {"", "创建Mongo客户端错误: Invalid URI Schema, expecting 'mongodb://' or 'mongodb+srv://'"},
      {"mongodb://127.0.0.1/?heartbeatFrequencyMS=0",
       "创建Mongo客户端错误: Invalid \"heartbeatfrequencyms\" of 0: must be at least 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto opened = NewMongoDB(Settings(c.addr));
    EXPECT_EQ(opened.client, nullptr);
    EXPECT_FALSE(opened.cleanup);
    ASSERT_TRUE(opened.error);
    EXPECT_EQ(opened.error->Text(), c.want);
  }
}

// A 127.0.0.1 port that nothing listens on (bound once, then closed).
int ClosedPort() {
  // Binding to port 0 lets the kernel choose a free port, and getsockname reads it back; once the
  // socket is closed, connections to that port are refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(NewMongoDB, UnreachableServerGivesPingErrorAndCleanup) {
  auto out = std::make_shared<logger::CaptureWriter>();
  logger::SetOutput(out);
  // The 200 ms selection and connect timeouts make the ping fail quickly instead of waiting out
  // the 30 s default.
  const std::string addr =
      "mongodb://127.0.0.1:" + std::to_string(ClosedPort()) + "/?serverSelectionTimeoutMS=200&connectTimeoutMS=200";
  auto opened = NewMongoDB(Settings(addr));
  EXPECT_EQ(opened.client, nullptr);
  ASSERT_TRUE(opened.error);
  EXPECT_TRUE(opened.error->Text().starts_with("Mongo客户端Ping错误: ")) << opened.error->Text();
  EXPECT_NE(opened.error->Text().find("No suitable servers found"), std::string::npos) << opened.error->Text();
  ASSERT_TRUE(opened.cleanup);
  // Releases the pool without a complaint; it only says that, no server
  // answering, the client was closed without ending its sessions.
  opened.cleanup();
  // A second run finds the client released and says so.
  opened.cleanup();
  logger::SetOutput(nullptr);
  const auto lines = out->Lines();
  // Exactly two lines are expected: the sessions warning from the first clean-up and the close
  // error from the second.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=warning"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("sessions not ended, clients closed: 1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("mongo close error: client is disconnected"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace dravik::service::mongodb
