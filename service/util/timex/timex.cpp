/*
 * Converts between instants and calendar fields in the process's local zone, builds instants from
 * out-of-range fields, and parses date texts. LocalCivil looks up the zone offset and splits the
 * shifted seconds with CivilFromDays. Date runs the other way: DaysFromCivil, then two offset
 * lookups. The calendar shifts all go through LocalCivil followed by Date, so they inherit its
 * carrying. Intermediate sums are done in __int128 and saturated back to int64 by Clamp.
 * FormatTimeFormat builds a Layout from a sample text, and ConvertStringToTime consumes a value
 * element by element against it.
 */
#include "service/util/timex/timex.h"

#include <algorithm>
#include <ctime>
#include <limits>

namespace dravik::service::timex {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Floor division and modulo for possibly negative values.
constexpr __int128 FloorDiv(__int128 a, __int128 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// The result takes the sign of b: FloorDiv(-1, 86400) is -1 and FloorMod(-1, 86400) is 86399, so
// one second before 1970 reads as 23:59:59 of the day before.
constexpr __int128 FloorMod(__int128 a, __int128 b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
__int128 DaysFromCivil(__int128 y, int m, int d) {
  // Years are counted from March, so February and its leap day end the counted year. For
  // 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and the sum comes to 0.
  y -= m <= 2;
  const __int128 era = FloorDiv(y, 400);
  const __int128 yoe = y - era * 400;
  const __int128 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(__int128 z, int64_t& y, int& m, int& d) {
  // Inverse of DaysFromCivil. For z = 0 it gives era 4, doe 135080, yoe 369, doy 306 and mp 10,
  // which map back to day 1 of month 1 of 1970.
  z += 719468;
  const __int128 era = FloorDiv(z, 146097);
  const __int128 doe = z - era * 146097;
  const __int128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const __int128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const __int128 mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int64_t>(yoe + era * 400 + (m <= 2));
}

// Saturates instead of wrapping, so out-of-range inputs come back as the nearest end of the int64
// range.
int64_t Clamp(__int128 v) {
  constexpr auto lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  return v < lo ? lo : v > hi ? hi : static_cast<int64_t>(v);
}

// The zone offset in force at `unix`; instants beyond what the system's zone
// tables cover use the offset at the nearest covered instant.
int64_t OffsetAt(int64_t unix) {
  constexpr int64_t kLimit = int64_t{1} << 40;  // ±34,000 years
  // If localtime_r still fails after the clamp, the offset falls back to 0 (UTC).
  time_t t = static_cast<time_t>(std::clamp(unix, -kLimit, kLimit));
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

Civil FieldsOf(Time t, int64_t offset) {
  Civil c;
  // Floor division keeps the second of the day in 0..86399 for instants before 1970, which then
  // land on the earlier day. For example, days = -1 gives weekday FloorMod(3, 7) = 3.
  const __int128 wall = static_cast<__int128>(t.sec) + offset;
  const __int128 days = FloorDiv(wall, kSecondsPerDay);
  const auto secs = static_cast<int64_t>(FloorMod(wall, kSecondsPerDay));
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nsec = t.nsec;
  c.weekday = static_cast<int>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  c.offset = offset;
  return c;
}

}  // namespace

Time Time::FromValue(json::Time t) {
  const int64_t us = t.time_since_epoch().count();
  // Flooring keeps nsec in 0..999,999,999: us = -1 gives sec -1 and nsec 999,999,000.
  const int64_t sec = static_cast<int64_t>(FloorDiv(us, 1000000));
  return Time{sec, static_cast<int32_t>((us - sec * 1000000) * 1000)};
}

json::Time Time::ToValue() const {
  // Integer division drops the nanoseconds below one microsecond; the sum saturates rather than
  // overflowing.
  return json::Time(std::chrono::microseconds(Clamp(static_cast<__int128>(sec) * 1000000 + nsec / 1000)));
}

Time Time::FromWall(std::chrono::system_clock::time_point t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const int64_t sec = static_cast<int64_t>(FloorDiv(ns, 1000000000));
  return Time{sec, static_cast<int32_t>(ns - sec * 1000000000)};
}

std::chrono::system_clock::time_point Time::ToWall() const {
  const auto ns = std::chrono::nanoseconds(Clamp(static_cast<__int128>(sec) * 1000000000 + nsec));
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(ns));
}

Time Now(const clock::Clock& clock) { return Time::FromWall(clock.Wall()); }

// The offset is looked up at the instant itself, so the fields follow whichever offset is in force
// then.
Civil LocalCivil(Time t) { return FieldsOf(t, OffsetAt(t.sec)); }

Time Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second, int64_t nsec) {
  // Month first, carrying into the year.
  __int128 m = static_cast<__int128>(month) - 1;
  // Month 14 of 2024 gives m = 13, then y = 2025 and m = 1, which is February 2025.
  const __int128 y = year + FloorDiv(m, 12);
  m = FloorMod(m, 12);
  // Then nanoseconds, seconds, minutes and hours carry upwards, and the day
  // counts on from the first of the month: all of it is one linear sum.
  const __int128 ns_carry = FloorDiv(nsec, 1000000000);
  const auto ns = static_cast<int32_t>(FloorMod(nsec, 1000000000));
  // Day 32 of January 2023 counts 31 days on from January 1, which is February 1.
  const __int128 days = DaysFromCivil(y, static_cast<int>(m) + 1, 1) + (static_cast<__int128>(day) - 1);
  const __int128 wall = days * kSecondsPerDay + static_cast<__int128>(hour) * 3600 +
                        static_cast<__int128>(minute) * 60 + second + ns_carry;
  // Local wall time to an instant: take the offset in force at the wall time
  // read as UTC, then correct it when the instant lies across a transition.
  const int64_t w = Clamp(wall);
  // In a zone at +3600 with a steady offset, a wall time of 12:00 gives offset 3600 at both
  // lookups, so the instant is 11:00 UTC. Wall times in a gap or in a repeated hour take whichever
  // offset the second lookup returns.
  int64_t offset = OffsetAt(w);
  const int64_t corrected = OffsetAt(Clamp(static_cast<__int128>(w) - offset));
  if (corrected != offset) offset = corrected;
  return Time{Clamp(static_cast<__int128>(w) - offset), ns};
}

Time GetLastServeralHoursFromZero(int64_t i, const clock::Clock& clock) {
  const Civil n = LocalCivil(Now(clock));
  // Minutes and seconds are zeroed. An hour pushed below 0 carries into earlier days: at 02:15
  // with i = 3 the result is 23:00 of the day before.
  return Date(n.year, n.month, n.day, Clamp(static_cast<__int128>(n.hour) - i), 0, 0);
}

Time GetLastServeralMinuteFromZero(int64_t i, const clock::Clock& clock) {
  const Civil n = LocalCivil(Now(clock));
  return Date(n.year, n.month, n.day, n.hour, Clamp(static_cast<__int128>(n.minute) - i), 0);
}

Time GetUnixToNewTimeDay(int64_t i, const clock::Clock& clock) {
  const Civil n = LocalCivil(Now(clock));
  // Midnight i days from today; a negative i goes back.
  return Date(n.year, n.month, Clamp(static_cast<__int128>(n.day) + i), 0, 0, 0);
}

Time GetUnixToOldYearTime(int64_t i, int64_t month, const clock::Clock& clock) {
  const Civil n = LocalCivil(Now(clock));
  // Midnight on the 1st of the month `month` months before now, in the year i years back. In March
  // 2024 with i = 0 and month = 3, month 0 carries to December 2023.
  return Date(Clamp(static_cast<__int128>(n.year) - i), Clamp(static_cast<__int128>(n.month) - month), 1, 0, 0, 0);
}

namespace {
// Saturating addition, so a huge i cannot overflow the field passed to Date.
int64_t Add(int64_t a, int64_t b) { return Clamp(static_cast<__int128>(a) + b); }
}  // namespace

Time GetFutureYearTime(Time ref, int64_t i) {
  const Civil r = LocalCivil(ref);
  // Seconds are kept and nanoseconds dropped. Days past the new month's end carry forward:
  // 2024-02-29 plus one year asks for 2025-02-29, which is March 1.
  return Date(Add(r.year, i), r.month, r.day, r.hour, r.minute, r.second);
}

Time GetFutureMonthTime(Time ref, int64_t i) {
  const Civil r = LocalCivil(ref);
  // 2023-01-31 plus one month asks for February 31, which counts 30 days on from February 1 and
  // lands on March 3.
  return Date(r.year, Add(r.month, i), r.day, r.hour, r.minute, r.second);
}

Time GetFutureDayTime(Time ref, int64_t i) {
  const Civil r = LocalCivil(ref);
  return Date(r.year, r.month, Add(r.day, i), r.hour, r.minute, r.second);
}

Time GetFutureHourTime(Time ref, int64_t i) {
  const Civil r = LocalCivil(ref);
  return Date(r.year, r.month, r.day, Add(r.hour, i), r.minute, r.second);
}

Time GetFutureMinuteTime(Time ref, int64_t i) {
  const Civil r = LocalCivil(ref);
  return Date(r.year, r.month, r.day, r.hour, Add(r.minute, i), r.second);
}

Time GetFutureYearTimeSpecific(Time ref, int64_t i, int64_t month, int64_t day, int64_t hour, int64_t minute,
                               int64_t second) {
  // Only the year comes from ref; the other fields are taken as given and normalised by Date.
  return Date(Add(LocalCivil(ref).year, i), month, day, hour, minute, second);
}

Time GetFutureMonthTimeSpecific(Time ref, int64_t i, int64_t day, int64_t hour, int64_t minute, int64_t second) {
  const Civil r = LocalCivil(ref);
  return Date(r.year, Add(r.month, i), day, hour, minute, second);
}

Time GetFutureDayTimeSpecific(Time ref, int64_t i, int64_t hour, int64_t minute, int64_t second) {
  const Civil r = LocalCivil(ref);
  return Date(r.year, r.month, Add(r.day, i), hour, minute, second);
}

Time GetFutureHourTimeSpecific(Time ref, int64_t i, int64_t minute, int64_t second) {
  const Civil r = LocalCivil(ref);
  return Date(r.year, r.month, r.day, Add(r.hour, i), minute, second);
}

Time GetFutureMinuteTimeSpecific(Time ref, int64_t i, int64_t second) {
  const Civil r = LocalCivil(ref);
  return Date(r.year, r.month, r.day, r.hour, Add(r.minute, i), second);
}

std::string FormatWindow(Time t) {
  const Civil c = LocalCivil(t);
  char buf[64];
  // The year is printed with at least four digits; any int64 year fits in the buffer.
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year),
                              c.month, c.day, c.hour, c.minute, c.second);
  return std::string(buf, n);
}

// Layouts ----------------------------------------------------------------------

namespace {

using K = LayoutElement::Kind;

// Builders for layout elements; only a fraction carries a digit count and only a literal carries
// text.
LayoutElement Field(K kind) { return LayoutElement{kind, 0, {}}; }
LayoutElement Lit(std::string text) { return LayoutElement{K::kLiteral, 0, std::move(text)}; }
LayoutElement Frac(size_t digits) { return LayoutElement{K::kFraction, static_cast<int>(digits), {}}; }

Layout DateLayout() { return {Field(K::kYear), Lit("-"), Field(K::kMonth), Lit("-"), Field(K::kDay)}; }

// With sep "T" this yields the elements of YYYY-MM-DDTHH:MM:SS.
Layout DateTimeLayout(const char* sep) {
  Layout l = DateLayout();
  for (auto e : {Lit(sep), Field(K::kHour), Lit(":"), Field(K::kMinute), Lit(":"), Field(K::kSecond)})
    l.push_back(std::move(e));
  return l;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Needs month in 1..12; ConvertStringToTime range-checks a parsed month before it gets here.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Reads exactly n digits from the front of s.
bool Digits(std::string_view& s, size_t n, int64_t& out) {
  // On failure s is left unchanged, but out may hold some of the digits already read.
  if (s.size() < n) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return true;
}

// A fraction of n digits after the "."; the nanoseconds keep the first nine.
bool Fraction(std::string_view& s, size_t n, int64_t& nsec) {
  // ".5" with n = 1 gives 500,000,000. With 12 digits, all 12 are checked and consumed but only
  // the first nine count.
  if (s.size() < n + 1 || s[0] != '.') return false;
  nsec = 0;
  for (size_t i = 1; i <= n; ++i) {
    if (!IsDigit(s[i])) return false;
    if (i <= 9) nsec = nsec * 10 + (s[i] - '0');
  }
  for (size_t i = n; i < 9; ++i) nsec *= 10;
  s.remove_prefix(n + 1);
  return true;
}

Error ParseError(std::string_view value, std::string_view what) {
  return errors::Plain(Sprintf("parsing time %q: %s", value, what));
}

}  // namespace

Layout FormatTimeFormat(std::string_view text) {
  // Chosen by length: 10 is a date alone; 20 with a Z is date-time plus "Z". Other lengths without
  // a Z and without a fraction or offset suffix get the bare date-time.
  const size_t n = text.size();
  if (n == 10) return DateLayout();
  Layout l = DateTimeLayout(text.find('T') != std::string_view::npos ? "T" : " ");
  if (text.find('Z') != std::string_view::npos) {
    if (n == 20) {
      l.push_back(Lit("Z"));
    } else if (n >= 22) {
      // "2024-01-02T03:04:05.123Z" has length 24, giving Frac(3) before the "Z". At length 21
      // nothing is appended.
      l.push_back(Frac(n - 21));
      l.push_back(Lit("Z"));
    }
  } else if (n == 25) {
    l.push_back(Lit(std::string(text.substr(n - 6))));  // the zone offset, matched as written
  } else if (n >= 27) {
    // A length of 29, as in ".123+08:00", gives Frac(3) followed by the six-character offset.
    l.push_back(Frac(n - 26));
    l.push_back(Lit(std::string(text.substr(n - 6))));
  }
  return l;
}

Result<Time> ConvertStringToTime(const Layout& layout, std::string_view value, Location loc) {
  std::string_view s = value;
  // Fields missing from the layout keep these defaults, so a date-only layout yields midnight.
  int64_t year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, nsec = 0;
  for (size_t i = 0; i < layout.size(); ++i) {
    const LayoutElement& e = layout[i];
    switch (e.kind) {
      case K::kYear:
        if (!Digits(s, 4, year)) return ParseError(value, "cannot parse year");
        break;
      case K::kMonth:
        if (!Digits(s, 2, month)) return ParseError(value, "cannot parse month");
        if (month < 1 || month > 12) return ParseError(value, "month out of range");
        break;
      case K::kDay:
        if (!Digits(s, 2, day)) return ParseError(value, "cannot parse day");
        break;
      case K::kHour:
        // One or two digits.
        if (s.size() >= 2 && IsDigit(s[0]) && IsDigit(s[1])) {
          (void)Digits(s, 2, hour);
        } else if (!Digits(s, 1, hour)) {
          return ParseError(value, "cannot parse hour");
        }
        // Digits accepts only 0-9, so negative values cannot occur and only the upper bound needs
        // checking.
        if (hour > 23) return ParseError(value, "hour out of range");
        break;
      case K::kMinute:
        if (!Digits(s, 2, minute)) return ParseError(value, "cannot parse minute");
        if (minute > 59) return ParseError(value, "minute out of range");
        break;
      case K::kSecond: {
        if (!Digits(s, 2, second)) return ParseError(value, "cannot parse second");
        // A second of 60 is rejected.
        if (second > 59) return ParseError(value, "second out of range");
        // A fraction in the value is accepted where the layout has none.
        const bool layout_fraction = i + 1 < layout.size() && layout[i + 1].kind == K::kFraction;
        // Digits are consumed greedily, so a value with more precision than its layout's sample
        // still parses. n - 1 is the number of digits after the dot.
        if (!layout_fraction && s.size() >= 2 && s[0] == '.' && IsDigit(s[1])) {
          size_t n = 1;
          while (n < s.size() && IsDigit(s[n])) ++n;
          (void)Fraction(s, n - 1, nsec);
        }
        break;
      }
      case K::kFraction:
        if (!Fraction(s, static_cast<size_t>(e.digits), nsec)) return ParseError(value, "cannot parse fraction");
        break;
      case K::kLiteral:
        // The message quotes the whole unparsed remainder, not just the part that failed to match.
        if (s.substr(0, e.text.size()) != e.text) return ParseError(value, "cannot parse \"" + std::string(s) + "\"");
        s.remove_prefix(e.text.size());
        break;
    }
  }
  if (!s.empty()) return ParseError(value, "extra text: " + std::string(s));
  // The day is checked after the loop, once year and month are both known, so 2023-02-29 fails
  // here. Month is either range-checked above or left at its default of 1.
  if (day < 1 || day > DaysIn(static_cast<int>(month), year)) return ParseError(value, "day out of range");
  if (loc == Location::kUTC) {
    // No zone lookup here. A four-digit year and fields already in range keep the product far
    // inside int64.
    const __int128 days = DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day));
    const int64_t of_day = hour * 3600 + minute * 60 + second;
    return Time{Clamp(days * kSecondsPerDay + of_day), static_cast<int32_t>(nsec)};
  }
  // Fields are already in range, so Date only applies the local offset.
  return Date(year, month, day, hour, minute, second, nsec);
}

}  // namespace dravik::service::timex
