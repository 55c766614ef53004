// Relative period settings written in Chinese ("今天", "前3天", "后2周当前",
// "当前月", a date text) resolved into half-open time windows against a
// job's reference instant and the local clock. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "service/util/clock/clock.h"
#include "service/util/timex/timex.h"

namespace dravik::internal::app::bll {

namespace timex = service::timex;

// What a setting resolves to.
struct TimeOutcome {
  enum class Kind {
    kWindow,  // {"$gte": start, "$lt": end}; both bounds empty for an unknown unit
    kText,    // a normalised date text, or the empty text for an empty setting
    kNone,    // unreadable: the setting stays as written
  };
  Kind kind = Kind::kNone;
  std::string start, end;  // kWindow, in the layout "YYYY-MM-DD HH:MM:SS"
  std::string text;        // kText

  friend bool operator==(const TimeOutcome&, const TimeOutcome&) = default;
};

// The worksheet form: keywords, the before, after and current forms, and
// date texts. `clock` is what the calendar-aligned bounds read; `now` is the
// job's reference instant. A number that cannot be read is logged with the
// job's process id.
TimeOutcome resolveRelativeTime(std::string_view originTime, timex::Time now, std::string_view bpmnProcessId,
                                const service::clock::Clock& clock = service::clock::RealClock());

// The asset form: the same grammar, but "前"/"后" settings without "当前"
// roll from now for days, months, years, quarters, hours and minutes, and
// there is no date form (kNone for anything else).
TimeOutcome resolveAssetTimeWindow(std::string_view originTime, timex::Time now, std::string_view bpmnProcessId,
                                   const service::clock::Clock& clock = service::clock::RealClock());

}  // namespace dravik::internal::app::bll
