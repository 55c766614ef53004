#include "service/util/clock/clock.h"

#include <gtest/gtest.h>

namespace dravik::service::clock {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

TEST(RealClock, ReadsTheSystemClocks) {
  const auto wall_before = system_clock::now();
  const auto steady_before = steady_clock::now();
  const auto wall = RealClock().Wall();
  const auto steady = RealClock().Steady();
  EXPECT_LE(wall_before, wall);
  EXPECT_LE(steady_before, steady);
  EXPECT_LE(wall, system_clock::now());
  EXPECT_LE(steady, steady_clock::now());
  EXPECT_EQ(&RealClock(), &RealClock());
}

}  // namespace
}  // namespace dravik::service::clock
