#include "service/init/mongodb/internal/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "service/init/mongodb/internal/driver.h"
#include "tests/mocks/clock/clock_testing.h"

namespace dravik::service::mongodb::internal {
namespace {

using namespace std::chrono_literals;

using clock::FakeClock;

// Where the fake steady clock starts.
constexpr std::chrono::steady_clock::time_point kStart = std::chrono::steady_clock::time_point{} + 1h;

// The calls below never talk to a server: clients connect on first use.
std::shared_ptr<Pool> NewPool(const FakeClock& clock, std::chrono::milliseconds max_idle, size_t max_size = 4) {
  InitDriver();
  UriPtr uri(mongoc_uri_new("mongodb://127.0.0.1:1/"));
  EXPECT_NE(uri, nullptr);
  auto pool = Pool::New(std::move(uri), {.max_size = max_size, .max_idle = max_idle, .clock = clock});
  EXPECT_TRUE(pool) << pool.error().Text();
  return pool ? *pool : nullptr;
}

Result<> NoOp(mongoc_client_t* /*client*/) { return {}; }

TEST(Pool, ClientIdlePastTheLimitIsReplaced) {
  struct Case {
    const char* name;
    std::chrono::milliseconds max_idle;
    std::chrono::milliseconds idle_for;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"no limit, an hour idle", 0ms, 1h, false},
      {"used again at once", 1000ms, 0ms, false},
      {"idle as long as the limit", 1000ms, 1000ms, false},
      {"idle past the limit", 1000ms, 1001ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock({}, kStart);
    auto pool = NewPool(clock, c.max_idle);
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(pool->Run(NoOp));
    clock.Advance(c.idle_for);
    ASSERT_TRUE(pool->Run(NoOp));
    const auto stats = pool->Stats();
    EXPECT_EQ(stats.made, c.replaced ? 2u : 1u);
    EXPECT_EQ(stats.idle_closed, c.replaced ? 1u : 0u);
    EXPECT_EQ(stats.open, 1u);
    EXPECT_EQ(stats.idle, 1u);
  }
}

// Two clients given back at different instants: a later call reuses the
// newer one and closes the one idle past the limit, though it took no client.
TEST(Pool, StaleClientsCloseWhileTheNewestIsReused) {
  FakeClock clock({}, kStart);
  auto pool = NewPool(clock, 1000ms);
  ASSERT_NE(pool, nullptr);
  std::barrier both_in(2);
  std::barrier first_back(2);
  std::vector<std::thread> calls;
  calls.emplace_back([&] {
    EXPECT_TRUE(pool->Run([&](mongoc_client_t*) -> Result<> {
      both_in.arrive_and_wait();
      return {};
    }));
    first_back.arrive_and_wait();
  });
  calls.emplace_back([&] {
    EXPECT_TRUE(pool->Run([&](mongoc_client_t*) -> Result<> {
      both_in.arrive_and_wait();
      first_back.arrive_and_wait();
      clock.Advance(800ms);
      return {};
    }));
  });
  for (auto& t : calls) t.join();
  ASSERT_EQ(pool->Stats().made, 2u);
  ASSERT_EQ(pool->Stats().idle, 2u);

  clock.Advance(700ms);  // the first back idles 1.5 s, the second 0.7 s
  ASSERT_TRUE(pool->Run(NoOp));
  const auto stats = pool->Stats();
  EXPECT_EQ(stats.made, 2u);
  EXPECT_EQ(stats.idle_closed, 1u);
  EXPECT_EQ(stats.open, 1u);
}

TEST(Pool, CloseEndsTheCalls) {
  FakeClock clock({}, kStart);
  auto pool = NewPool(clock, 0ms);
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->Close());
  EXPECT_EQ(pool->Stats().open, 0u);
  for (const auto& r : {pool->Run(NoOp), pool->Close()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "client is disconnected");
  }
}

}  // namespace
}  // namespace dravik::service::mongodb::internal
