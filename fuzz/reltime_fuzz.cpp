// Fuzzes the relative-time resolver: the input is one period setting,
// resolved in the worksheet and in the asset form at a fixed instant that
// the injected clock reads too. Log lines go nowhere.
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/discard_logs.h"
#include "internal/app/bll/reltime.h"
#include "tests/mocks/clock/clock_testing.h"

namespace dravik::internal::app::bll {
namespace {

using fuzz::Check;

// A window has both bounds or, for an unknown unit, neither.
void CheckWindow(const TimeOutcome& r) {
  if (r.kind == TimeOutcome::Kind::kWindow) Check(r.start.empty() == r.end.empty(), "a window with one bound");
}

}  // namespace
}  // namespace dravik::internal::app::bll

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dravik::fuzz::DiscardLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bll = dravik::internal::app::bll;
  namespace timex = dravik::service::timex;
  // Wednesday 19 May 2021, 14:35:20.5 in the local zone, as in the unit tests.
  static const timex::Time now = timex::Date(2021, 5, 19, 14, 35, 20, 500000000);
  static const dravik::service::clock::FakeClock clock(now.ToWall());
  const std::string_view setting(reinterpret_cast<const char*>(data), size);

  bll::CheckWindow(bll::resolveRelativeTime(setting, now, "fuzz", clock));
  const bll::TimeOutcome asset = bll::resolveAssetTimeWindow(setting, now, "fuzz", clock);
  bll::CheckWindow(asset);
  bll::Check(asset.kind != bll::TimeOutcome::Kind::kText, "the asset form has no date texts");
  return 0;
}
