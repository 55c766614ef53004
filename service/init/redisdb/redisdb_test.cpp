// NewRedisDB against the real servers that scripts/servers starts.
#include "service/init/redisdb/redisdb.h"

#include <gtest/gtest.h>

#include "service/init/redisdb/redis_client.h"
#include "service/logger/logger.h"
#include "tests/mocks/logger/logger_testing.h"
#include "tests/mocks/redisdb/redisdb_testing.h"

namespace dravik::service::redisdb {
namespace {

using namespace std::chrono_literals;

// Captures the process-wide logger's lines while it lives.
class CapturedLog {
 public:
  // Redirects the process-wide logger to a capture writer for this object's lifetime; the
  // destructor sets the output to nullptr again.
  CapturedLog() : out_(std::make_shared<logger::CaptureWriter>()) { logger::SetOutput(out_); }
  ~CapturedLog() { logger::SetOutput(nullptr); }
  std::vector<std::string> Lines() const { return out_->Lines(); }

 private:
  std::shared_ptr<logger::CaptureWriter> out_;
};

// Comma-joins addresses for failure messages; an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& addrs) {
  std::string out;
  for (const auto& a : addrs) out += (out.empty() ? "" : ",") + a;
  return out;
}

TEST(NewRedisDBTest, TypeSelectsTheMode) {
  const auto single = testing::SingleAddr();
  const auto cluster = testing::ClusterAddrs();
  // Both server kinds are needed because the table mixes cluster and single-node cases.
  if (!single || cluster.empty()) GTEST_SKIP() << "DRAVIK_TEST_REDIS or DRAVIK_TEST_REDIS_CLUSTER is not set";
  struct Case {
    std::string type;
    bool cluster;
  };
  // The same letter-case rule as IsClusterType: an empty Type or a longer word falls to the single
  // node.
  const std::vector<Case> cases = {
      {"CLUSTER", true}, {"cluster", true}, {"Cluster", true}, {"", false}, {"clusterx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    config::Redis settings;
    settings.Type = c.type;
    if (c.cluster) {
      settings.Addrs = cluster;
    } else {
      // Only the single node gets a password here; the cluster is reached with none.
      settings.Addrs = {*single};
      settings.Password = testing::SinglePassword();
    }
    auto opened = NewRedisDB(settings);
    ASSERT_FALSE(opened.error) << Joined(settings.Addrs) << ": " << opened.error->Text();
    ASSERT_TRUE(opened.client);
    ASSERT_TRUE(opened.cleanup);
    // The runtime type of the returned client shows which branch NewRedisDB took.
    EXPECT_EQ(dynamic_cast<RedisClusterClient*>(opened.client.get()) != nullptr, c.cluster);
    EXPECT_EQ(dynamic_cast<RedisClient*>(opened.client.get()) != nullptr, !c.cluster);
    const std::string key = testing::Prefix() + c.type;
    EXPECT_TRUE(opened.client->Set(Context::Background(), key, "v", 0ns));
    EXPECT_EQ(opened.client->Del(Context::Background(), {key}).value_or(0), 1);
    // Capture starts just before the clean-up, so only its lines are seen; a successful close
    // writes none.
    CapturedLog log;
    opened.cleanup();
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(NewRedisDBTest, SingleNodeUsesTheFirstAddress) {
  const auto single = testing::SingleAddr();
  if (!single) GTEST_SKIP() << "DRAVIK_TEST_REDIS is not set";
  config::Redis settings;
  // The unreachable addresses after the first are ignored by the single-node branch, so the
  // client's address is the first and commands succeed.
  settings.Addrs = {*single, "127.0.0.1:1", "127.0.0.1:2"};
  settings.Password = testing::SinglePassword();
  auto opened = NewRedisDB(settings);
  ASSERT_FALSE(opened.error) << opened.error->Text();
  auto* client = dynamic_cast<RedisClient*>(opened.client.get());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->addr(), *single);
  EXPECT_TRUE(opened.client->Exists(Context::Background(), {testing::Prefix()}));
  opened.cleanup();
}

TEST(NewRedisDBTest, SingleNodeWithoutAddress) {
  // Default settings: an empty Type means a single node, and with no Addrs neither a client nor a
  // clean-up comes back, only the error.
  auto opened = NewRedisDB(config::Redis{});
  ASSERT_TRUE(opened.error);
  EXPECT_EQ(opened.error->Text(), "redis: no address for a single node");
  EXPECT_FALSE(opened.client);
  EXPECT_FALSE(opened.cleanup);
}

TEST(NewRedisDBTest, FailedPingStillGivesTheCleanUp) {
  const auto single = testing::SingleAddr();
  if (!single) GTEST_SKIP() << "DRAVIK_TEST_REDIS is not set";
  struct Case {
    std::string name;
    config::Redis settings;
    std::string error;
  };
  // Each case builds a client whose ping fails: a bad password, a closed port, and a cluster with
  // no seeds, whose missing seeds are reported by the ping.
  const std::vector<Case> cases = {
      {"wrong password",
       {.Type = "", .Addrs = {*single}, .Password = "wrong", .PoolSize = 0},
       "Redis客户端Ping错误: WRONGPASS invalid username-password pair or user is disabled."},
      {"nobody listens",
       {.Type = "", .Addrs = {"127.0.0.1:1"}, .Password = "", .PoolSize = 2},
       "Redis客户端Ping错误: dial tcp 127.0.0.1:1: connect: connection refused"},
      {"cluster without seeds",
       {.Type = "cluster", .Addrs = {}, .Password = "", .PoolSize = 0},
       "Redis客户端Ping错误: redis: cluster has no seed addresses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = NewRedisDB(c.settings);
    ASSERT_TRUE(opened.error);
    EXPECT_EQ(opened.error->Text(), c.error);
    EXPECT_FALSE(opened.client);
    // The clean-up comes back even on failure, so the built client's pools can still be closed.
    ASSERT_TRUE(opened.cleanup);

    CapturedLog log;
    opened.cleanup();  // closes the half-built client without error
    EXPECT_TRUE(log.Lines().empty());
    opened.cleanup();  // a second close fails, and says so
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The close error's text is inserted into the close-error format.
    EXPECT_NE(lines[0].find("redis close error: redis: client is closed"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("error"), std::string::npos) << lines[0];
  }
}

TEST(OptionsForTest, PasswordAndPoolSize) {
  const auto o = OptionsFor({.Type = "", .Addrs = {}, .Password = "pw", .PoolSize = 7});
  EXPECT_EQ(o.password, "pw");
  EXPECT_EQ(o.pool_size, 7);
  EXPECT_EQ(o.dial_timeout, 10s);
  // A zero PoolSize passes through unchanged, leaving PoolSizeFor to pick the per-processor size.
  EXPECT_EQ(OptionsFor({}).pool_size, 0);  // the per-processor default
}

}  // namespace
}  // namespace dravik::service::redisdb
