#include "service/init/mongodb/internal/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "service/init/mongodb/internal/driver.h"
#include "service/util/sync/mutex.h"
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

// The pool's rounds of server checks, played by the test: each round waits
// for the result that the test gives it, so the test knows what the pool
// has done when the next round begins.
class Rounds {
 public:
  // What the pool calls.
  bool Check() {
    sync::UniqueLock lock(mu_);
    ++begun_;
    changed_.notify_all();
    changed_.wait(lock, [this]() DRAVIK_REQUIRES(mu_) { return !results_.empty() || released_; });
    if (results_.empty()) return false;
    const bool lost = results_.front();
    results_.pop_front();
    return lost;
  }
  // Ends the round in progress with `lost` and waits until the pool has
  // dealt with it (the next round has begun).
  void Play(bool lost) {
    sync::UniqueLock lock(mu_);
    changed_.wait(lock, [this]() DRAVIK_REQUIRES(mu_) { return begun_ > played_; });
    results_.push_back(lost);
    const int next = ++played_ + 1;
    changed_.notify_all();
    changed_.wait(lock, [&]() DRAVIK_REQUIRES(mu_) { return begun_ >= next; });
  }
  // Ends every round from now on as "nothing lost", so the pool can stop.
  void Release() {
    sync::MutexLock lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  sync::Mutex mu_;
  sync::CondVar changed_;
  std::deque<bool> results_ DRAVIK_GUARDED_BY(mu_);
  int begun_ DRAVIK_GUARDED_BY(mu_) = 0;
  int played_ DRAVIK_GUARDED_BY(mu_) = 0;
  bool released_ DRAVIK_GUARDED_BY(mu_) = false;
};

// A pool whose thread runs `rounds`, a millisecond apart.
struct Watched {
  Watched(const FakeClock& clock, std::chrono::milliseconds max_idle) : rounds(std::make_shared<Rounds>()) {
    InitDriver();
    UriPtr uri(mongoc_uri_new("mongodb://127.0.0.1:1/"));
    auto made = Pool::New(std::move(uri), {.max_size = 4,
                                           .max_idle = max_idle,
                                           .heartbeat = 1ms,
                                           .check = [r = rounds] { return r->Check(); },
                                           .clock = clock});
    EXPECT_TRUE(made) << made.error().Text();
    if (made) pool = *made;
  }
  ~Watched() {
    rounds->Release();
    pool.reset();
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  std::shared_ptr<Rounds> rounds;
  std::shared_ptr<Pool> pool;
};

// One client idle and one on loan during a round: a lost server closes both
// (the one on loan when it comes back); clients made after it stay.
TEST(PoolThread, LostServerClosesTheClientsMadeBefore) {
  struct Case {
    const char* name;
    bool lost;
    size_t closed;
    size_t made;  // after one more call
  };
  const std::vector<Case> cases = {{"all servers answered", false, 0, 2}, {"a server lost", true, 2, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock({}, kStart);
    Watched w(clock, 0ms);
    ASSERT_NE(w.pool, nullptr);
    std::barrier taken(2);
    std::barrier back(2);
    std::thread loan([&] {
      EXPECT_TRUE(w.pool->Run([&](mongoc_client_t*) -> Result<> {
        taken.arrive_and_wait();
        back.arrive_and_wait();
        return {};
      }));
    });
    taken.arrive_and_wait();
    EXPECT_TRUE(w.pool->Run(NoOp));  // a second client, idle from now on
    w.rounds->Play(c.lost);
    EXPECT_EQ(w.pool->Stats().idle, c.lost ? 0u : 1u);
    back.arrive_and_wait();
    loan.join();
    auto stats = w.pool->Stats();
    EXPECT_EQ(stats.lost_closed, c.closed);
    EXPECT_EQ(stats.open, 2 - c.closed);
    EXPECT_EQ(stats.checks, 1u);

    ASSERT_TRUE(w.pool->Run(NoOp));
    stats = w.pool->Stats();
    EXPECT_EQ(stats.made, c.made);
    EXPECT_EQ(stats.lost_closed, c.closed);
    EXPECT_EQ(stats.open, 2 - c.closed + (c.made - 2));
  }
}

TEST(PoolThread, RoundsCloseClientsIdlePastTheLimit) {
  FakeClock clock({}, kStart);
  Watched w(clock, 1000ms);
  ASSERT_NE(w.pool, nullptr);
  ASSERT_TRUE(w.pool->Run(NoOp));
  w.rounds->Play(false);
  EXPECT_EQ(w.pool->Stats().open, 1u);  // not idle long enough
  clock.Advance(1001ms);
  w.rounds->Play(false);
  const auto stats = w.pool->Stats();
  EXPECT_EQ(stats.open, 0u);
  EXPECT_EQ(stats.idle_closed, 1u);
  EXPECT_EQ(stats.lost_closed, 0u);
}

// The thread waits an hour between rounds; Close and the last reference end
// it at once (the test would hang otherwise).
TEST(PoolThread, StopsOnCloseAndWithTheLastReference) {
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "Close" : "last reference");
    InitDriver();
    std::atomic<int> rounds{0};
    auto pool =
        Pool::New(UriPtr(mongoc_uri_new("mongodb://127.0.0.1:1/")), {.max_size = 1, .heartbeat = 1h, .check = [&] {
                                                                       ++rounds;
                                                                       rounds.notify_all();
                                                                       return false;
                                                                     }});
    ASSERT_TRUE(pool) << pool.error().Text();
    rounds.wait(0);  // the first round runs at start
    if (close) {
      ASSERT_TRUE((*pool)->Close());
      EXPECT_EQ((*pool)->Stats().checks, 1u);
    }
    pool->reset();
    EXPECT_EQ(rounds.load(), 1);
  }
}

}  // namespace
}  // namespace dravik::service::mongodb::internal
