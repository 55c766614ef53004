#include "service/util/clock/clock.h"

namespace dravik::service::clock {
namespace {

class Real final : public Clock {
 public:
  std::chrono::system_clock::time_point Wall() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& RealClock() {
  // Never destroyed: threads that log while the process exits still read it.
  static const auto* clock = new Real;
  return *clock;
}

std::chrono::system_clock::time_point FakeClock::Wall() const {
  sync::MutexLock lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::Steady() const {
  sync::MutexLock lock(mu_);
  return steady_;
}

void FakeClock::Set(std::chrono::system_clock::time_point wall) {
  sync::MutexLock lock(mu_);
  wall_ = wall;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  sync::MutexLock lock(mu_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace dravik::service::clock
