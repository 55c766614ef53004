// clock::FakeClock, a Clock that moves only when told to, for tests of code
// that reads time at fixed instants. Every method may be called from any
// thread. For tests only.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/mocks/clock/clock_testing.h is for tests only: link dravik_clock_mocks"
#endif

#include <chrono>

#include "service/util/clock/clock.h"
#include "service/util/sync/mutex.h"

namespace dravik::service::clock {

// Reads the instants it holds: the clocks' epochs unless given.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point wall = {}, std::chrono::steady_clock::time_point steady = {})
      : wall_(wall), steady_(steady) {}

  std::chrono::system_clock::time_point Wall() const override {
    sync::MutexLock lock(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point Steady() const override {
    sync::MutexLock lock(mu_);
    return steady_;
  }

  // Sets the wall reading; the steady one stays, as setting the system's
  // calendar leaves its steady clock alone.
  void Set(std::chrono::system_clock::time_point wall) {
    sync::MutexLock lock(mu_);
    wall_ = wall;
  }
  // Moves both readings on by `d`.
  void Advance(std::chrono::nanoseconds d) {
    sync::MutexLock lock(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

 private:
  mutable sync::Mutex mu_;
  std::chrono::system_clock::time_point wall_ DRAVIK_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point steady_ DRAVIK_GUARDED_BY(mu_);
};

}  // namespace dravik::service::clock
