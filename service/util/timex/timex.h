// timex: the calendar instants that time windows are built from (starts of
// days, hours, minutes, months and years; shifts by whole calendar units) and
// the reading of time texts of varying shape. All calendar arithmetic runs in
// the process's local zone with field normalisation and no clamping.
// Stateless; every function may run on any thread. Functions that read "now"
// take the clock to read (its wall reading), so tests can fix the instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/clock/clock.h"
#include "service/util/json/value.h"

namespace dravik::service::timex {

// An instant: seconds since the Unix epoch and nanoseconds (0..999,999,999).
struct Time {
  int64_t sec = 0;
  int32_t nsec = 0;

  static Time FromValue(json::Time t);
  json::Time ToValue() const;
  static Time FromWall(std::chrono::system_clock::time_point t);
  // Saturates at the ends of the wall clock's range (about ±292 years around 1970).
  std::chrono::system_clock::time_point ToWall() const;
  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;
};

// One wall reading of `clock`.
Time Now(const clock::Clock& clock = clock::RealClock());

// The calendar fields of an instant in the local zone.
struct Civil {
  int64_t year = 0;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
  int weekday = 0;     // 0 Sunday .. 6 Saturday
  int64_t offset = 0;  // seconds east of UTC
};
Civil LocalCivil(Time t);

// The normalising construction in the local zone: every field may lie out of
// range; the month carries into the year first, then seconds, minutes and
// hours carry upwards, and the day counts on from the 1st of the month.
Time Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second, int64_t nsec = 0);

// Calendar operations; "now" is one reading of `clock`.
Time GetLastServeralHoursFromZero(int64_t i, const clock::Clock& clock = clock::RealClock());
Time GetLastServeralMinuteFromZero(int64_t i, const clock::Clock& clock = clock::RealClock());
Time GetUnixToNewTimeDay(int64_t i, const clock::Clock& clock = clock::RealClock());
Time GetUnixToOldYearTime(int64_t i, int64_t month, const clock::Clock& clock = clock::RealClock());
Time GetFutureYearTime(Time ref, int64_t i);
Time GetFutureMonthTime(Time ref, int64_t i);
Time GetFutureDayTime(Time ref, int64_t i);
Time GetFutureHourTime(Time ref, int64_t i);
Time GetFutureMinuteTime(Time ref, int64_t i);
Time GetFutureYearTimeSpecific(Time ref, int64_t i, int64_t month, int64_t day, int64_t hour, int64_t minute,
                               int64_t second);
Time GetFutureMonthTimeSpecific(Time ref, int64_t i, int64_t day, int64_t hour, int64_t minute, int64_t second);
Time GetFutureDayTimeSpecific(Time ref, int64_t i, int64_t hour, int64_t minute, int64_t second);
Time GetFutureHourTimeSpecific(Time ref, int64_t i, int64_t minute, int64_t second);
Time GetFutureMinuteTimeSpecific(Time ref, int64_t i, int64_t second);

// "YYYY-MM-DD HH:MM:SS" in the local zone (the window layout).
std::string FormatWindow(Time t);

// One element of a parse layout.
struct LayoutElement {
  enum class Kind { kYear, kMonth, kDay, kHour, kMinute, kSecond, kFraction, kLiteral };
  Kind kind;
  int digits = 0;    // kFraction: the number of digits
  std::string text;  // kLiteral: the characters to match
  friend bool operator==(const LayoutElement&, const LayoutElement&) = default;
};
using Layout = std::vector<LayoutElement>;

// The layout for reading `text`, chosen by its length and its "T" and "Z".
Layout FormatTimeFormat(std::string_view text);

enum class Location { kLocal, kUTC };

// Reads `value` by `layout`; the fields are taken in `loc` (a "Z" or an
// offset in the text is matched, never applied).
Result<Time> ConvertStringToTime(const Layout& layout, std::string_view value, Location loc = Location::kLocal);

}  // namespace dravik::service::timex
