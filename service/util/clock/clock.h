// clock::Clock, the one source of the current time: a wall reading (calendar
// time) and a steady reading (intervals); and RealClock, the system's clocks
// (tests use FakeClock, tests/mocks/clock). Code that reads time takes a
// `const Clock&` that must outlive its use. Every method may be called from
// any thread.
#pragma once

#include <chrono>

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

}  // namespace dravik::service::clock
