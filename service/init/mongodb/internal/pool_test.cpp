#include "service/init/mongodb/internal/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <deque>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/init/mongodb/internal/driver.h"
#include "service/logger/logger.h"
#include "service/util/sync/mutex.h"
#include "tests/mocks/clock/clock_testing.h"
#include "tests/mocks/logger/logger_testing.h"

namespace dravik::service::mongodb::internal {
namespace {

using namespace std::chrono_literals;

using clock::FakeClock;

// Where the fake steady clock starts.
constexpr std::chrono::steady_clock::time_point kStart = std::chrono::steady_clock::time_point{} + 1h;

// The calls below never talk to a server: clients connect on first use.
std::shared_ptr<Pool> NewPool(const FakeClock& clock, std::chrono::milliseconds max_idle, size_t max_size = 4,
                              const std::string& uri_text = "mongodb://127.0.0.1:1/") {
  InitDriver();
  UriPtr uri(mongoc_uri_new(uri_text.c_str()));
  EXPECT_NE(uri, nullptr);
  auto pool = Pool::New(std::move(uri), {.max_size = max_size, .max_idle = max_idle, .clock = clock});
  EXPECT_TRUE(pool) << pool.error().Text();
  return pool ? *pool : nullptr;
}

Result<void> NoOp(mongoc_client_t* /*client*/) { return {}; }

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
    ASSERT_TRUE(pool->Run(Context::Background(), NoOp));
    clock.Advance(c.idle_for);
    ASSERT_TRUE(pool->Run(Context::Background(), NoOp));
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
    EXPECT_TRUE(pool->Run(Context::Background(), [&](mongoc_client_t*) -> Result<void> {
      both_in.arrive_and_wait();
      return {};
    }));
    first_back.arrive_and_wait();
  });
  calls.emplace_back([&] {
    EXPECT_TRUE(pool->Run(Context::Background(), [&](mongoc_client_t*) -> Result<void> {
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
  ASSERT_TRUE(pool->Run(Context::Background(), NoOp));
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
  for (const auto& r : {pool->Run(Context::Background(), NoOp), pool->Close()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "client is disconnected");
  }
}

constexpr ServerState kAnswered{.answered = true, .lost = false};
constexpr ServerState kNoAnswer{.answered = false, .lost = false};
constexpr ServerState kLost{.answered = true, .lost = true};

// The pool's rounds of server checks, played by the test: each round on the
// pool's thread waits for the result that the test gives it, so the test
// knows what the pool has done when the next round begins. A round that
// Close runs at once (Scan::kNow) gets `now` without waiting.
class Rounds {
 public:
  explicit Rounds(ServerState now = kAnswered) : now_(now) {}

  // What the pool calls.
  ServerState Check(Scan scan) {
    sync::UniqueLock lock(mu_);
    if (scan == Scan::kNow) {
      ++now_rounds_;
      return now_;
    }
    ++begun_;
    changed_.notify_all();
    changed_.wait(lock, [this]() DRAVIK_REQUIRES(mu_) { return !results_.empty() || released_; });
    if (results_.empty()) return kAnswered;
    const ServerState state = results_.front();
    results_.pop_front();
    return state;
  }
  // Ends the round in progress with `state` and waits until the pool has
  // dealt with it (the next round has begun).
  void Play(ServerState state) {
    const int next = Finish(state) + 1;
    sync::UniqueLock lock(mu_);
    changed_.wait(lock, [&]() DRAVIK_REQUIRES(mu_) { return begun_ >= next; });
  }
  // Ends the round in progress with `state`; the rounds played so far.
  int Finish(ServerState state) {
    sync::UniqueLock lock(mu_);
    changed_.wait(lock, [this]() DRAVIK_REQUIRES(mu_) { return begun_ > played_; });
    results_.push_back(state);
    changed_.notify_all();
    return ++played_;
  }
  // Ends every round from now on as "answered", so the pool can stop.
  void Release() {
    sync::MutexLock lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  int NowRounds() const {
    sync::MutexLock lock(mu_);
    return now_rounds_;
  }

 private:
  mutable sync::Mutex mu_;
  sync::CondVar changed_;
  const ServerState now_;
  std::deque<ServerState> results_ DRAVIK_GUARDED_BY(mu_);
  int begun_ DRAVIK_GUARDED_BY(mu_) = 0;
  int played_ DRAVIK_GUARDED_BY(mu_) = 0;
  int now_rounds_ DRAVIK_GUARDED_BY(mu_) = 0;
  bool released_ DRAVIK_GUARDED_BY(mu_) = false;
};

// A pool whose thread runs `rounds`, `heartbeat` apart.
struct Watched {
  Watched(const FakeClock& clock, std::chrono::milliseconds max_idle, std::chrono::milliseconds heartbeat = 1ms,
          ServerState now = kAnswered)
      : rounds(std::make_shared<Rounds>(now)) {
    InitDriver();
    UriPtr uri(mongoc_uri_new("mongodb://127.0.0.1:1/"));
    auto made = Pool::New(std::move(uri), {.max_size = 4,
                                           .max_idle = max_idle,
                                           .heartbeat = heartbeat,
                                           .check = [r = rounds](Scan scan) { return r->Check(scan); },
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
      EXPECT_TRUE(w.pool->Run(Context::Background(), [&](mongoc_client_t*) -> Result<void> {
        taken.arrive_and_wait();
        back.arrive_and_wait();
        return {};
      }));
    });
    taken.arrive_and_wait();
    EXPECT_TRUE(w.pool->Run(Context::Background(), NoOp));  // a second client, idle from now on
    w.rounds->Play(c.lost ? kLost : kAnswered);
    EXPECT_EQ(w.pool->Stats().idle, c.lost ? 0u : 1u);
    back.arrive_and_wait();
    loan.join();
    auto stats = w.pool->Stats();
    EXPECT_EQ(stats.lost_closed, c.closed);
    EXPECT_EQ(stats.open, 2 - c.closed);
    EXPECT_EQ(stats.checks, 1u);

    ASSERT_TRUE(w.pool->Run(Context::Background(), NoOp));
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
  ASSERT_TRUE(w.pool->Run(Context::Background(), NoOp));
  w.rounds->Play(kAnswered);
  EXPECT_EQ(w.pool->Stats().open, 1u);  // not idle long enough
  clock.Advance(1001ms);
  w.rounds->Play(kAnswered);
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
    auto pool = Pool::New(UriPtr(mongoc_uri_new("mongodb://127.0.0.1:1/")),
                          {.max_size = 1, .heartbeat = 1h, .check = [&](Scan scan) {
                             if (scan == Scan::kWhenDue) {
                               ++rounds;
                               rounds.notify_all();
                             }
                             return kAnswered;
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

// Holds a client of `pool` on a thread of its own until Release (or the end).
class Holder {
 public:
  explicit Holder(Pool& pool)
      : thread_([this, &pool] {
          EXPECT_TRUE(pool.Run(Context::Background(), [this](mongoc_client_t*) -> Result<void> {
            taken_.count_down();
            release_.wait();
            return {};
          }));
        }) {
    taken_.wait();
  }
  ~Holder() {
    Release();
    thread_.join();
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  void Release() {
    if (!released_.exchange(true)) release_.count_down();
  }

 private:
  std::latch taken_{1};
  std::latch release_{1};
  std::atomic<bool> released_{false};
  std::thread thread_;
};

// The one client is held until the second call has returned, so a second
// call that fails did so at its own bound, not when the first gave back.
TEST(Pool, WaitForAClientEndsAtTheFirstBound) {
  struct Case {
    const char* name;
    const char* options;
    std::optional<std::chrono::milliseconds> timeout;  // of the call's context
    bool queue_error;                                  // else the deadline's error
  };
  const std::vector<Case> cases = {
      {"waitQueueTimeoutMS", "waitQueueTimeoutMS=100", std::nullopt, true},
      {"the deadline", "", 100ms, false},
      {"the deadline before waitQueueTimeoutMS", "waitQueueTimeoutMS=5000", 100ms, false},
      {"waitQueueTimeoutMS before the deadline", "waitQueueTimeoutMS=100", 5s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock({}, kStart);
    auto pool = NewPool(clock, 0ms, 1, std::string("mongodb://127.0.0.1:1/?") + c.options);
    ASSERT_NE(pool, nullptr);
    Holder holder(*pool);
    const Context ctx = c.timeout ? Context::Background().WithTimeout(*c.timeout) : Context::Background();
    bool ran = false;
    const auto start = std::chrono::steady_clock::now();
    const auto r = pool->Run(ctx, [&](mongoc_client_t*) -> Result<void> {
      ran = true;
      return {};
    });
    const auto waited = std::chrono::steady_clock::now() - start;
    holder.Release();
    ASSERT_FALSE(r);
    EXPECT_FALSE(ran);
    if (c.queue_error) {
      EXPECT_EQ(r.error().Text(),
                "mongo: waited waitQueueTimeoutMS (100 ms) for a free client: all in use (maxPoolSize 1)");
    } else {
      EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Text();
    }
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 4s);  // well before the other bound, where there is one
    EXPECT_EQ(pool->Stats().made, 1u);
  }
}

// As libmongoc's pool: waitQueueTimeoutMS absent, 0 or negative, and no
// deadline: the call waits until a client is given back.
TEST(Pool, WithoutABoundACallWaitsForAClientGivenBack) {
  for (const char* options : {"", "waitQueueTimeoutMS=0", "waitQueueTimeoutMS=-1"}) {
    SCOPED_TRACE(options);
    FakeClock clock({}, kStart);
    auto pool = NewPool(clock, 0ms, 1, std::string("mongodb://127.0.0.1:1/?") + options);
    ASSERT_NE(pool, nullptr);
    Holder holder(*pool);
    std::atomic<bool> returned{false};
    Result<void> r;
    std::thread second([&] {
      r = pool->Run(Context::Background(), NoOp);
      returned = true;
    });
    std::this_thread::sleep_for(300ms);  // past any bound a default could have set
    EXPECT_FALSE(returned.load());
    holder.Release();
    second.join();
    EXPECT_TRUE(r) << r.error().Text();
    EXPECT_EQ(pool->Stats().made, 1u);
  }
}

// A context that is done fails the call at once, with or without a free
// client; one canceled while its call waits ends the wait.
TEST(Pool, DoneContextFailsTheCall) {
  struct Case {
    const char* name;
    bool all_in_use;
    bool cancel_while_waiting;
    bool deadline_passed;  // else canceled
  };
  const std::vector<Case> cases = {
      {"canceled, a client free", false, false, false}, {"past its deadline, a client free", false, false, true},
      {"canceled, all in use", true, false, false},     {"past its deadline, all in use", true, false, true},
      {"canceled while waiting", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock({}, kStart);
    auto pool = NewPool(clock, 0ms, 1);
    ASSERT_NE(pool, nullptr);
    std::optional<Holder> holder;
    if (c.all_in_use) holder.emplace(*pool);
    auto [ctx, cancel] = c.deadline_passed
                             ? std::pair{Context::Background().WithDeadline(std::chrono::steady_clock::now() - 1s),
                                         std::function<void()>([] {})}
                             : Context::Background().WithCancel();
    std::thread canceler;
    if (c.cancel_while_waiting) {
      canceler = std::thread([&cancel = cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
      });
    } else {
      cancel();
    }
    bool ran = false;
    const auto r = pool->Run(ctx, [&](mongoc_client_t*) -> Result<void> {
      ran = true;
      return {};
    });
    if (canceler.joinable()) canceler.join();
    ASSERT_FALSE(r);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(r.error().Is(c.deadline_passed ? ErrDeadlineExceeded() : ErrCanceled())) << r.error().Text();
    EXPECT_EQ(pool->Stats().made, 1u);
  }
}

// Polls `done` every millisecond for up to 20 s.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// `n` clients made and given back to `pool`, all at once.
void MakeClients(Pool& pool, int n) {
  std::barrier all_in(n);
  std::vector<std::thread> calls;
  calls.reserve(n);
  for (int i = 0; i < n; ++i)
    calls.emplace_back([&] {
      EXPECT_TRUE(pool.Run(Context::Background(), [&](mongoc_client_t*) -> Result<void> {
        all_in.arrive_and_wait();
        return {};
      }));
    });
  for (auto& t : calls) t.join();
}

// Close lets the clients end their sessions only when the servers answered
// a round that ended after Close began: the thread's round in progress, or
// else one that Close runs at once. Otherwise it resets them (destroying
// them then waits for no server) and says so in one warning.
TEST(PoolThread, CloseEndsSessionsOnlyWhenTheServersAnswer) {
  struct Case {
    const char* name;
    bool during_round;   // Close begins while the thread's round is in progress
    ServerState round;   // what the thread's round finds
    ServerState now;     // what a round that Close runs finds
    int now_rounds;      // rounds that Close runs
    const char* reason;  // of the warning; none: the clients end their sessions
  };
  // (A round in progress that finds a server lost closes the idle clients
  // itself, resetting them: PoolThread.ClientsClosedWhileTheServersDoNotAnswerAreReset.)
  const std::vector<Case> cases = {
      {"round in progress: answered", true, kAnswered, kNoAnswer, 0, nullptr},
      {"round in progress: no answer", true, kNoAnswer, kAnswered, 0, "no server answered"},
      {"between rounds: answered now", false, kAnswered, kAnswered, 1, nullptr},
      {"between rounds: no answer now", false, kAnswered, kNoAnswer, 1, "no server answered"},
      {"between rounds: a server lost now", false, kAnswered, kLost, 1, "a server stopped answering"},
      {"between rounds: answered again now", false, kNoAnswer, kAnswered, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock({}, kStart);
    Watched w(clock, 0ms, 1h, c.now);
    ASSERT_NE(w.pool, nullptr);
    MakeClients(*w.pool, 3);
    ASSERT_EQ(w.pool->Stats().idle, 3u);
    auto out = std::make_shared<logger::CaptureWriter>();
    logger::SetOutput(out);
    if (c.during_round) {
      std::thread closer([&] { EXPECT_TRUE(w.pool->Close()); });
      EXPECT_TRUE(Eventually([&] { return w.pool->Stats().stopping; }));
      w.rounds->Finish(c.round);
      closer.join();
    } else {
      w.rounds->Finish(c.round);
      ASSERT_TRUE(Eventually([&] { return w.pool->Stats().checks == 1; }));
      EXPECT_TRUE(w.pool->Close());
    }
    logger::SetOutput(nullptr);
    const auto stats = w.pool->Stats();
    EXPECT_EQ(stats.checks, 1u);
    EXPECT_EQ(w.rounds->NowRounds(), c.now_rounds);
    EXPECT_EQ(stats.open, 0u);
    EXPECT_EQ(stats.reset_closed, c.reason ? 3u : 0u);
    const auto lines = out->Lines();
    ASSERT_EQ(lines.size(), c.reason ? 1u : 0u);
    if (c.reason) {
      EXPECT_NE(lines[0].find("level=warning"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(std::string("mongo close: ") + c.reason + " (checked in "), std::string::npos)
          << lines[0];
      EXPECT_NE(lines[0].find(" ms); sessions not ended, clients closed: 3\""), std::string::npos) << lines[0];
    }
  }
}

// Without a thread, Close checks the servers itself.
TEST(PoolThread, CloseWithoutAThreadChecksAtOnce) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "no answer");
    InitDriver();
    std::atomic<int> now_rounds{0};
    auto pool = Pool::New(UriPtr(mongoc_uri_new("mongodb://127.0.0.1:1/")), {.max_size = 1, .check = [&](Scan scan) {
                                                                               if (scan == Scan::kNow) ++now_rounds;
                                                                               return answered ? kAnswered : kNoAnswer;
                                                                             }});
    ASSERT_TRUE(pool) << pool.error().Text();
    ASSERT_TRUE((*pool)->Close());
    EXPECT_EQ(now_rounds.load(), 1);
    EXPECT_EQ((*pool)->Stats().reset_closed, answered ? 0u : 1u);
  }
}

// Clients closed by the thread while the servers do not answer (lost, or
// idle past the limit after a round without an answer) are reset first, so
// the thread does not wait for the servers once per client.
TEST(PoolThread, ClientsClosedWhileTheServersDoNotAnswerAreReset) {
  struct Case {
    const char* name;
    ServerState round;
    std::chrono::milliseconds idle_for;
    size_t reset;
  };
  const std::vector<Case> cases = {
      {"a server lost", kLost, 0ms, 2},
      {"idle past the limit, no answer", kNoAnswer, 1001ms, 2},
      {"idle past the limit, answered", kAnswered, 1001ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock({}, kStart);
    Watched w(clock, 1000ms);
    ASSERT_NE(w.pool, nullptr);
    MakeClients(*w.pool, 2);
    clock.Advance(c.idle_for);
    w.rounds->Play(c.round);
    const auto stats = w.pool->Stats();
    EXPECT_EQ(stats.open, 0u);
    EXPECT_EQ(stats.reset_closed, c.reset);
  }
}

}  // namespace
}  // namespace dravik::service::mongodb::internal
