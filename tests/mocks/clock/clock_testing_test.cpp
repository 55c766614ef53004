/*
 * Tests FakeClock. Table cases apply an optional Set and a list of Advances to a clock built at
 * fixed instants, then compare each reading's offset from its start. A threaded case checks that
 * concurrent Advance calls are not lost.
 */
#include "tests/mocks/clock/clock_testing.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace dravik::service::clock {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

TEST(FakeClock, MovesOnlyWhenTold) {
  const system_clock::time_point wall0 = system_clock::time_point{} + 1622506625s;
  const steady_clock::time_point steady0 = steady_clock::time_point{} + 1h;
  struct Case {
    const char* name;
    std::optional<system_clock::time_point> set;  // Set first, when given
    std::vector<std::chrono::nanoseconds> advances;
    system_clock::duration wall;    // from wall0
    steady_clock::duration steady;  // from steady0
  };
  // In "set back, then advance", Set to the system epoch moves wall by -1622506625s, and the 1ns
  // advance then adds to both readings. Set leaves steady alone, so steady gains only 1ns.
  const Case cases[] = {
      {"untouched", std::nullopt, {}, 0s, 0s},
      {"advance", std::nullopt, {1500ms}, 1500ms, 1500ms},
      {"advance twice", std::nullopt, {1s, 59s}, 60s, 60s},
      {"set forward", wall0 + 24h, {}, 24h, 0s},
      {"set back, then advance", system_clock::time_point{}, {1ns}, -1622506625s + 1ns, 1ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(wall0, steady0);
    if (c.set) clock.Set(*c.set);
    for (auto d : c.advances) clock.Advance(d);
    EXPECT_EQ(clock.Wall() - wall0, c.wall);
    EXPECT_EQ(clock.Steady() - steady0, c.steady);
    EXPECT_EQ(clock.Wall(), clock.Wall());  // reading moves nothing
  }
  // A default-constructed clock reads both epochs, and declaring it const checks that Wall and
  // Steady work on a const clock.
  const FakeClock epochs;
  EXPECT_EQ(epochs.Wall(), system_clock::time_point{});
  EXPECT_EQ(epochs.Steady(), steady_clock::time_point{});
}

TEST(FakeClock, AdvancesFromManyThreads) {
  constexpr int kThreads = 4;
  FakeClock clock;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        clock.Advance(1ms);
        (void)clock.Wall();
        (void)clock.Steady();
      }
    });
  for (auto& t : threads) t.join();
  // 4 threads, each making 1000 advances of 1ms, give 4s on each reading. Any update lost between
  // threads would leave the total short.
  EXPECT_EQ(clock.Wall().time_since_epoch(), 4s);
  EXPECT_EQ(clock.Steady().time_since_epoch(), 4s);
}

}  // namespace
}  // namespace dravik::service::clock
