// The single-node client's pool, time-outs and retries against the real
// single node that scripts/servers starts.
#include "service/init/redisdb/redis_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/e2e/own_server.h"
#include "tests/mocks/clock/clock_testing.h"
#include "tests/mocks/redisdb/redisdb_testing.h"

namespace dravik::service::redisdb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RedisClientTest : public ::testing::Test {
 protected:
  // The client over the test server, or a skip when none is configured.
  std::shared_ptr<RedisClient> Open(Options o = {}) {
    auto c = testing::NewSingle(std::move(o));
    if (!c) return nullptr;
    const auto reachable = testing::Reachable(*c);
    EXPECT_TRUE(reachable);
    return reachable ? c : nullptr;
  }
  int64_t ClientID(RedisClient& c) {
    auto r = c.Do(ctx_, {"CLIENT", "ID"});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->integer : -1;
  }

  Context ctx_ = Context::Background();
};

// NOLINTBEGIN(bugprone-macro-parentheses): `var` names a variable
#define OPEN_OR_SKIP(var, opts)                                              \
  auto var = Open(opts);                                                     \
  if (!var && !HasFailure()) GTEST_SKIP() << "DRAVIK_TEST_REDIS is not set"; \
  ASSERT_TRUE(var)
// NOLINTEND(bugprone-macro-parentheses)

TEST_F(RedisClientTest, RefusedConnectionIsRetriedThenReported) {
  auto c = RedisClient::New("127.0.0.1:1", {});
  const auto start = Clock::now();
  auto r = c->Get(ctx_, "k");
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_GE(took, 8ms + 16ms + 32ms);  // three back-offs: four attempts
  EXPECT_LT(took, 5s);
  EXPECT_EQ(c->pool_stats().open, 0);
}

TEST_F(RedisClientTest, BadAddressIsNotRetried) {
  auto c = RedisClient::New("no-port", {});
  auto r = c->Get(ctx_, "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "redis: bad address \"no-port\": want host:port");
}

TEST_F(RedisClientTest, AuthenticationFailures) {
  const auto addr = testing::SingleAddr();
  if (!addr) GTEST_SKIP() << "DRAVIK_TEST_REDIS is not set";
  struct Case {
    std::string name;
    std::string password;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong password", "not-the-password", "WRONGPASS invalid username-password pair or user is disabled."},
      {"no password", "", "NOAUTH Authentication required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.password = c.password;
    auto client = RedisClient::New(*addr, o);
    auto r = client->Get(ctx_, "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST_F(RedisClientTest, BrokenConnectionIsReplaced) {
  Options o;
  o.pool_size = 1;
  OPEN_OR_SKIP(c, o);
  const int64_t id = ClientID(*c);
  auto admin = testing::Admin(*testing::SingleAddr(), testing::SinglePassword());
  ASSERT_TRUE(admin);
  testing::AdminDo(*admin, {"CLIENT", "KILL", "ID", std::to_string(id)});
  // The pooled connection is dead: the first attempt fails, a new one serves.
  const int64_t again = ClientID(*c);
  EXPECT_NE(again, id);
  EXPECT_GT(again, 0);
  EXPECT_EQ(c->pool_stats().open, 1);
}

// A restarted server has closed every pooled connection. The first call after its return
// takes none of them (each dead one would cost the call one of its four attempts) and is
// served on a new connection.
TEST_F(RedisClientTest, ConnectionsClosedByARestartAreNotUsed) {
  std::string dir = "/tmp/dravik-redis-restart-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const int port = dravik::testing::UnusedPort();
  e2e::OwnServer server("redis",
                        {"/usr/bin/redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
                         "--appendonly", "no"},
                        dir, port);
  auto started = server.Start();
  ASSERT_TRUE(started) << started.error().Text();
  Options o;
  o.pool_size = 8;
  auto c = RedisClient::New(server.address(), o);
  // Six calls at once leave six connections in the pool.
  std::vector<std::thread> callers;
  callers.reserve(6);
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      auto r = c->Do(ctx_, {"BLPOP", "restart-list", "0.2"});
      EXPECT_TRUE(!r && r.error().Is(Nil())) << (r ? "a reply" : r.error().Text());
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_EQ(c->pool_stats().idle, 6);

  server.Stop();
  started = server.Start();
  ASSERT_TRUE(started) << started.error().Text();
  auto r = c->Get(ctx_, "k");
  EXPECT_TRUE(!r && r.error().Is(Nil())) << (r ? "a value" : r.error().Text());
  const auto stats = c->pool_stats();
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
  EXPECT_TRUE(c->Close());
  server.Stop();
  std::filesystem::remove_all(dir);
}

TEST_F(RedisClientTest, CallersWaitForAFreeConnection) {
  Options o;
  o.pool_size = 1;
  o.pool_timeout = 200ms;
  OPEN_OR_SKIP(c, o);
  const std::string key = testing::Prefix() + "list";
  std::atomic<bool> started{false};
  std::thread holder([&] {
    started = true;
    auto r = c->Do(ctx_, {"BLPOP", key, "1"});  // holds the only connection for 1 s
    EXPECT_TRUE(!r && r.error().Is(Nil())) << "BLPOP timed out with a reply";
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(100ms);  // the holder has the connection

  auto waited = c->Get(ctx_, key);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "redis: connection pool timeout");

  auto bounded = c->Get(ctx_.WithTimeout(50ms), key);
  ASSERT_FALSE(bounded);
  EXPECT_TRUE(bounded.error().Is(ErrDeadlineExceeded()));

  auto [canceled, cancel] = ctx_.WithCancel();
  std::thread canceler([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto stopped = c->Get(canceled, key);
  canceler.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrCanceled()));
  holder.join();

  // Once it is back, the next caller gets it.
  EXPECT_TRUE(c->Get(ctx_, key).error().Is(Nil()));
}

TEST_F(RedisClientTest, DeadlineBoundsTheSocketTimeOut) {
  OPEN_OR_SKIP(c, Options{});
  const auto start = Clock::now();
  auto r = c->Do(ctx_.WithTimeout(200ms), {"BLPOP", testing::Prefix() + "list", "5"});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "redis " + *testing::SingleAddr() + ": i/o timeout");
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 4s);                 // not the 5 s of BLPOP, nor the 10 s read time-out
  EXPECT_EQ(c->pool_stats().open, 0);  // a timed-out connection is not reused
  EXPECT_TRUE(c->Ping(ctx_));
}

TEST_F(RedisClientTest, IdleConnectionsAreClosedWhenNextTaken) {
  clock::FakeClock clock;
  Options o;
  o.clock = clock;
  OPEN_OR_SKIP(c, o);
  const int64_t first = ClientID(*c);
  EXPECT_EQ(ClientID(*c), first);  // reused

  clock.Advance(4min + 59s);
  EXPECT_EQ(ClientID(*c), first);  // younger than 5 minutes
  EXPECT_EQ(c->pool_stats().idle_closed, 0);

  clock.Advance(5min);
  const int64_t second = ClientID(*c);
  EXPECT_NE(second, first);
  const auto stats = c->pool_stats();
  EXPECT_EQ(stats.idle_closed, 1);
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
}

TEST_F(RedisClientTest, IdleConnectionsAreSweptWithoutATake) {
  clock::FakeClock clock;
  Options o;
  o.clock = clock;
  o.idle_check_frequency = 10ms;
  OPEN_OR_SKIP(c, o);
  ASSERT_EQ(c->pool_stats().open, 1);
  std::this_thread::sleep_for(50ms);  // sweeps find nothing old enough
  EXPECT_EQ(c->pool_stats().open, 1);

  clock.Advance(5min);
  for (int i = 0; i < 200 && c->pool_stats().open != 0; ++i) std::this_thread::sleep_for(5ms);
  const auto stats = c->pool_stats();
  EXPECT_EQ(stats.open, 0);
  EXPECT_EQ(stats.idle_closed, 1);
  EXPECT_TRUE(c->Ping(ctx_));  // a new connection
}

TEST_F(RedisClientTest, CloseEndsTheClient) {
  OPEN_OR_SKIP(c, Options{});
  EXPECT_EQ(c->pool_stats().open, 1);
  ASSERT_TRUE(c->Close());
  auto r = c->Get(ctx_, "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "redis: client is closed");
  auto again = c->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "redis: client is closed");
}

}  // namespace
}  // namespace dravik::service::redisdb
