// clock::Clock, the one source of the current time: a wall reading (calendar
// time) and a steady reading (intervals); RealClock, the system's clocks; and
// FakeClock, which moves only when told to, for tests. Code that reads time
// takes a `const Clock&` that must outlive its use. Every method may be called
// from any thread.
#pragma once

#include <chrono>

#include "service/util/sync/mutex.h"

namespace dravik::service::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  // Calendar time: times in lines and file names, time windows, Unix times.
  virtual std::chrono::system_clock::time_point Wall() const = 0;
  // Never goes back: ages, expiries and deadlines.
  virtual std::chrono::steady_clock::time_point Steady() const = 0;
};

// std::chrono's system and steady clocks. Stateless and never destroyed.
const Clock& RealClock();

// Reads the instants it holds: the clocks' epochs unless given.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point wall = {}, std::chrono::steady_clock::time_point steady = {})
      : wall_(wall), steady_(steady) {}

  std::chrono::system_clock::time_point Wall() const override;
  std::chrono::steady_clock::time_point Steady() const override;

  // Sets the wall reading; the steady one stays, as setting the system's
  // calendar leaves its steady clock alone.
  void Set(std::chrono::system_clock::time_point wall);
  // Moves both readings on by `d`.
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable sync::Mutex mu_;
  std::chrono::system_clock::time_point wall_ DRAVIK_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point steady_ DRAVIK_GUARDED_BY(mu_);
};

}  // namespace dravik::service::clock
