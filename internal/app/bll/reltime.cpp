/*
 * Turns a period setting into a time window or, in the worksheet form, a date text. Resolve tries,
 * in order, the fixed keywords, the empty setting, a 前 or 后 count with a unit, a 当前 unit and, for
 * worksheets only, a date text read in a layout taken from the setting itself; anything else gives
 * the default outcome. The asset form makes most counted windows rolling from the reference
 * instant and never yields a text. Calendar-aligned bounds come from the clock, rolling ones from
 * the given instant.
 */
#include "internal/app/bll/reltime.h"

#include <array>
#include <charconv>
#include <limits>

#include "service/logger/logger.h"
#include "service/util/numberx/numberx.h"

namespace dravik::internal::app::bll {
namespace {

using Kind = TimeOutcome::Kind;
using timex::Time;

constexpr std::string_view kBefore = "前";
constexpr std::string_view kAfter = "后";
constexpr std::string_view kCurrent = "当前";

enum class Unit { kDay, kWeek, kMonth, kYear, kQuarter, kHour, kMinute, kSecond, kOther };

// Matches the whole rest of a setting, so 个月 or 天天 is kOther.
Unit UnitOf(std::string_view s) {
  static constexpr std::array<std::pair<std::string_view, Unit>, 8> kUnits{{{"天", Unit::kDay},
                                                                            {"周", Unit::kWeek},
                                                                            {"月", Unit::kMonth},
                                                                            {"年", Unit::kYear},
                                                                            {"季度", Unit::kQuarter},
                                                                            {"时", Unit::kHour},
                                                                            {"分", Unit::kMinute},
                                                                            {"秒", Unit::kSecond}}};
  for (const auto& [text, unit] : kUnits)
    if (s == text) return unit;
  return Unit::kOther;
}

// Saturating integer arithmetic: counts come from user settings.
int64_t Sat(__int128 v) {
  // Days(7 * k) with k near the int64 limit stays at the limit instead of wrapping.
  constexpr auto lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  return v < lo ? lo : v > hi ? hi : static_cast<int64_t>(v);
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Removes every occurrence of a non-empty what; an empty one would match at start forever. 前3天
// less 前3 is 天.
std::string RemoveAll(std::string_view s, std::string_view what) {
  std::string out;
  size_t start = 0;
  for (size_t at; (at = s.find(what, start)) != std::string_view::npos; start = at + what.size())
    out.append(s.substr(start, at - start));
  out.append(s.substr(start));
  return out;
}

// Monday 1 .. Sunday 7.
int64_t WeekDay(Time t) {
  // Weekday 0 is Sunday, which becomes 7; Wednesday stays 3.
  const int d = timex::LocalCivil(t).weekday;
  return d == 0 ? 7 : d;
}

// Months since the first month of the quarter: 0, 1 or 2.
int64_t QuarterOffset(Time t) { return (timex::LocalCivil(t).month - 1) % 3; }

TimeOutcome Window(Time start, Time end) {
  return TimeOutcome{Kind::kWindow, timex::FormatWindow(start), timex::FormatWindow(end), {}};
}
// Both bounds empty: what an unknown unit gives; callers still see kWindow.
TimeOutcome EmptyWindow() { return TimeOutcome{Kind::kWindow, "", "", {}}; }

// The notation of the window tables.
struct Calendar {
  Time now;  // the reference instant
  // D, Y, LH and LM read their day from this clock, while Days to Seconds step from now.
  const service::clock::Clock& clock;

  Time Now() const { return Time{now.sec, 0}; }
  Time D(__int128 i) const { return timex::GetUnixToNewTimeDay(Sat(i), clock); }
  // In the tables positive arguments of Y go back, i years and k months: last year is Y(1,0) to
  // Y(0,0).
  Time Y(__int128 i, __int128 k) const { return timex::GetUnixToOldYearTime(Sat(i), Sat(k), clock); }
  Time LH(__int128 i) const { return timex::GetLastServeralHoursFromZero(Sat(i), clock); }
  Time LM(__int128 i) const { return timex::GetLastServeralMinuteFromZero(Sat(i), clock); }
  Time Days(__int128 k) const { return timex::GetFutureDayTime(now, Sat(k)); }
  Time Months(__int128 k) const { return timex::GetFutureMonthTime(now, Sat(k)); }
  Time Years(__int128 k) const { return timex::GetFutureYearTime(now, Sat(k)); }
  Time Hours(__int128 k) const { return timex::GetFutureHourTime(now, Sat(k)); }
  Time Minutes(__int128 k) const { return timex::GetFutureMinuteTime(now, Sat(k)); }
  Time Seconds(__int128 k) const { return Time{Sat(static_cast<__int128>(now.sec) + k), 0}; }
};

std::optional<TimeOutcome> Keyword(std::string_view s, const Calendar& c) {
  // The weekday is the clock's, not the reference instant's; on a Wednesday w is 3, so this week
  // is D(-2) to D(5), Monday to the next Monday, and last week D(-9) to D(-2).
  const int64_t w = WeekDay(timex::Now(c.clock));
  if (s == "今天") return Window(c.D(0), c.D(1));
  if (s == "昨天") return Window(c.D(-1), c.D(0));
  if (s == "明天") return Window(c.D(1), c.D(2));
  if (s == "本周") return Window(c.D(1 - w), c.D(8 - w));
  if (s == "上周") return Window(c.D(-6 - w), c.D(1 - w));
  if (s == "今年") return Window(c.Y(0, 0), c.Y(-1, 0));
  if (s == "去年") return Window(c.Y(1, 0), c.Y(0, 0));
  if (s == "明年") return Window(c.Y(-1, 0), c.Y(-2, 0));
  return std::nullopt;
}

// The count of a "前"/"后" setting, as a decimal integer.
std::optional<int64_t> Count(const std::string& text, std::string_view bpmnProcessId) {
  int64_t n = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars takes no "+"; the count never has one (it comes from a "-?digits" run).
  if (!text.empty() && res.ec == std::errc() && res.ptr == text.data() + text.size()) return n;
  // An empty or partly numeric text is invalid syntax; a run past the int64 range is out of range,
  // and either is logged with the process id.
  const char* why = res.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  service::logger::Errorf("流程(%s)时间周期转数字失败:%s", bpmnProcessId,
                          service::Sprintf("strconv.Atoi: parsing %q: %s", text, why));
  return std::nullopt;
}

TimeOutcome Current(std::string_view s, const Calendar& c) {
  // Current units step from now, not from a boundary; on a Wednesday in May the week is Days(-2)
  // to Days(5) and the quarter Months(-1) to Months(2).
  const __int128 w = WeekDay(c.now), q = QuarterOffset(c.now);
  // 当前 is removed wherever it stands, so 当前天 leaves 天.
  switch (UnitOf(RemoveAll(s, kCurrent))) {
    case Unit::kDay: return Window(c.Now(), c.Days(1));
    case Unit::kWeek: return Window(c.Days(1 - w), c.Days(8 - w));
    case Unit::kMonth: return Window(c.Now(), c.Months(1));
    case Unit::kYear: return Window(c.Now(), c.Years(1));
    case Unit::kQuarter: return Window(c.Months(-q), c.Months(3 - q));
    case Unit::kHour: return Window(c.Now(), c.Hours(1));
    case Unit::kMinute: return Window(c.Now(), c.Minutes(1));
    case Unit::kSecond: return Window(c.Now(), c.Seconds(1));
    case Unit::kOther: break;
  }
  return EmptyWindow();
}

enum class Form { kWorksheet, kAsset };

// "前" N unit (before) or "后" N unit (after), with or without "当前".
std::optional<TimeOutcome> Relative(std::string_view setting, bool before, Form form, const Calendar& c,
                                    std::string_view bpmnProcessId) {
  // 前3天当前 ends in 当前: the text becomes 前3天 and the window runs from now.
  const bool fromNow = EndsWith(setting, kCurrent);
  const std::string text = fromNow ? RemoveAll(setting, kCurrent) : std::string(setting);
  const std::string number = service::numberx::GetNumberExp(text);
  const auto count = Count(number, bpmnProcessId);
  if (!count) return std::nullopt;
  const __int128 n = *count;
  // The unit is what is left once the prefix and the count are removed.
  const Unit unit = UnitOf(RemoveAll(text, std::string(before ? kBefore : kAfter) + number));
  const __int128 w = WeekDay(c.now), m = timex::LocalCivil(c.now).month, q = QuarterOffset(c.now);
  // Rolling windows: they end (before) or start (after) at now.
  const bool rolling = fromNow || (form == Form::kAsset && unit != Unit::kWeek);
  // The count is checked first, so a setting with no count logs even when its unit is unknown.
  if (unit == Unit::kOther) return EmptyWindow();
  if (unit == Unit::kSecond) return before ? Window(c.Seconds(-n), c.Now()) : Window(c.Now(), c.Seconds(n));
  if (rolling) {
    // Asset quarters without 当前 are whole quarters: in May (q is 1) 前1季度 is Months(-4) to
    // Months(-1).
    if (form == Form::kAsset && !fromNow && unit == Unit::kQuarter)
      return before ? Window(c.Months(-(3 * n + q)), c.Months(-q)) : Window(c.Months(-q), c.Months(3 * n - q));
    const __int128 k = before ? -n : n;
    Time far;
    switch (unit) {
      case Unit::kDay: far = c.Days(k); break;
      case Unit::kWeek: far = c.Days(7 * k); break;
      case Unit::kMonth: far = c.Months(k); break;
      case Unit::kYear: far = c.Years(k); break;
      case Unit::kQuarter: far = c.Months(3 * k); break;
      case Unit::kHour: far = c.Hours(k); break;
      // Only kMinute reaches the default: seconds and unknown units left earlier.
      default: far = c.Minutes(k); break;
    }
    return before ? Window(far, c.Now()) : Window(c.Now(), far);
  }
  // A worksheet 前1周 on a Wednesday is D(-9) to D(-2), the same as last week.
  if (before) {
    switch (unit) {
      case Unit::kDay: return Window(c.D(-n), c.D(0));
      case Unit::kWeek: return Window(c.D(1 - w - 7 * n), c.D(1 - w));
      case Unit::kMonth: return Window(c.Y(0, n), c.Y(0, 0));
      case Unit::kYear: return Window(c.Y(n, m - 1), c.Y(0, m - 1));
      case Unit::kQuarter: return Window(c.Y(0, q + 3 * n), c.Y(0, q));
      case Unit::kHour: return Window(c.LH(n), c.LH(0));
      default: return Window(c.LM(n), c.LM(0));
    }
  }
  // 后 mirrors 前 with negated arguments: 后2天 is D(0) to D(2).
  switch (unit) {
    case Unit::kDay: return Window(c.D(0), c.D(n));
    case Unit::kWeek: return Window(c.D(1 - w), c.D(1 - w + 7 * n));
    case Unit::kMonth: return Window(c.Y(0, 0), c.Y(0, -n));
    case Unit::kYear: return Window(c.Y(0, m - 1), c.Y(-n, m - 1));
    case Unit::kQuarter: return Window(c.Y(0, q), c.Y(0, q - 3 * n));
    case Unit::kHour: return Window(c.LH(0), c.LH(-n));
    default: return Window(c.LM(0), c.LM(-n));
  }
}

TimeOutcome Resolve(std::string_view s, Form form, Time now, std::string_view bpmnProcessId,
                    const service::clock::Clock& clock) {
  const Calendar c{now, clock};
  // Keywords win over everything, so 今天 never reaches the text reader.
  if (auto k = Keyword(s, c)) return *k;
  // An empty worksheet setting is a text with nothing in it; the asset form gives the default
  // outcome.
  if (s.empty()) return form == Form::kWorksheet ? TimeOutcome{Kind::kText, {}, {}, {}} : TimeOutcome{};
  if (StartsWith(s, kBefore) || StartsWith(s, kAfter)) {
    auto r = Relative(s, StartsWith(s, kBefore), form, c, bpmnProcessId);
    return r ? *r : TimeOutcome{};
  }
  // Only a leading 当前 goes here; one at the end was handled above by the 前 or 后 branch.
  if (StartsWith(s, kCurrent)) return Current(s, c);
  if (form == Form::kAsset) return {};
  // The layout comes from the setting itself; a reading is written back in the window layout.
  auto t = timex::ConvertStringToTime(timex::FormatTimeFormat(s), s);
  if (!t) return {};
  return TimeOutcome{Kind::kText, {}, {}, timex::FormatWindow(*t)};
}

}  // namespace

TimeOutcome resolveRelativeTime(std::string_view originTime, timex::Time now, std::string_view bpmnProcessId,
                                const service::clock::Clock& clock) {
  return Resolve(originTime, Form::kWorksheet, now, bpmnProcessId, clock);
}

TimeOutcome resolveAssetTimeWindow(std::string_view originTime, timex::Time now, std::string_view bpmnProcessId,
                                   const service::clock::Clock& clock) {
  return Resolve(originTime, Form::kAsset, now, bpmnProcessId, clock);
}

}  // namespace dravik::internal::app::bll
