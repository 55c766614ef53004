// Fuzzes the reading of time texts. The first line of the input chooses the
// layout (FormatTimeFormat) and the rest is read by it (ConvertStringToTime),
// in the local zone and in UTC; an input without a line break is both, as
// the relative-time resolver uses them. A text read in the local zone and
// written in the window layout must read back to the same window text.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "service/util/timex/timex.h"

namespace dravik::service::timex {
namespace {

using fuzz::Check;

void Read(const Layout& layout, std::string_view value, Location loc) {
  const auto t = ConvertStringToTime(layout, value, loc);
  if (!t) return;
  Check(t->nsec >= 0 && t->nsec <= 999999999, "nanoseconds out of range");
  const std::string window = FormatWindow(*t);
  const int64_t year = LocalCivil(*t).year;
  if (loc != Location::kLocal || year < 0 || year > 9999) return;
  const auto back = ConvertStringToTime(FormatTimeFormat(window), window);
  Check(back.has_value(), "a window text does not read back");
  Check(FormatWindow(*back) == window, "a window text reads back to another instant");
}

}  // namespace
}  // namespace dravik::service::timex

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace timex = dravik::service::timex;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view layout = nl == std::string_view::npos ? input : input.substr(0, nl);
  const std::string_view value = nl == std::string_view::npos ? input : input.substr(nl + 1);
  const timex::Layout l = timex::FormatTimeFormat(layout);
  timex::Read(l, value, timex::Location::kLocal);
  timex::Read(l, value, timex::Location::kUTC);
  return 0;
}
