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

}  // namespace dravik::service::clock
