#include "service/util/clock/clock.h"

#include <gtest/gtest.h>

namespace dravik::service::clock {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

TEST(RealClock, ReadsTheSystemClocks) {
  // The calendar clock may be set back between two readings: near, in no order.
  EXPECT_LT(std::chrono::abs(RealClock().Wall() - system_clock::now()), 1min);
  const auto steady_before = steady_clock::now();
  const auto steady = RealClock().Steady();
  EXPECT_LE(steady_before, steady);
  EXPECT_LE(steady, steady_clock::now());
  EXPECT_EQ(&RealClock(), &RealClock());  // one clock, for the whole process
}

}  // namespace
}  // namespace dravik::service::clock
