#include "service/util/timex/timex.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/mocks/clock/clock_testing.h"

namespace dravik::service::timex {
namespace {

using clock::Clock;

// Tests run in UTC+8 (TZ is set by the test target).
Time L(int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ns = 0) { return Date(y, mo, d, h, mi, s, ns); }

std::string W(Time t) { return FormatWindow(t); }

TEST(Timex, NormalisingConstruction) {
  struct Case {
    const char* name;
    Time got;
    const char* want;
  };
  const Case cases[] = {
      {"month 13", L(2021, 13, 1), "2022-01-01 00:00:00"},
      {"month 0", L(2021, 0, 1), "2020-12-01 00:00:00"},
      {"month -1", L(2021, -1, 1), "2020-11-01 00:00:00"},
      {"hour -1", L(2021, 5, 19, -1), "2021-05-18 23:00:00"},
      {"day 0", L(2021, 3, 0), "2021-02-28 00:00:00"},
      {"day 32", L(2021, 1, 32), "2021-02-01 00:00:00"},
      {"second 60", L(2021, 12, 31, 23, 59, 60), "2022-01-01 00:00:00"},
      {"minute -1", L(2021, 1, 1, 0, -1), "2020-12-31 23:59:00"},
      {"epoch", Time{0, 0}, "1970-01-01 08:00:00"},
      {"year 1021", L(1021, 5, 1), "1021-05-01 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(W(c.got), c.want);
  }
  EXPECT_EQ(L(2021, 6, 1, 8).sec, 1622505600);
  const Civil c = LocalCivil(L(2021, 5, 19, 14, 35, 20));
  EXPECT_EQ(c.weekday, 3);
  EXPECT_EQ(c.offset, 8 * 3600);
}

TEST(Timex, ShiftsOfAReference) {
  struct Case {
    const char* name;
    Time got;
    const char* want;
  };
  const Time ref = L(2021, 5, 15, 10, 20, 30, 123456789);
  const Case cases[] = {
      {"31 Jan + 1 month", GetFutureMonthTime(L(2021, 1, 31, 10, 20, 30), 1), "2021-03-03 10:20:30"},
      {"31 Jan + 1 month leap", GetFutureMonthTime(L(2020, 1, 31, 10, 20, 30), 1), "2020-03-02 10:20:30"},
      {"31 Mar - 1 month", GetFutureMonthTime(L(2021, 3, 31), -1), "2021-03-03 00:00:00"},
      {"29 Feb + 1 year", GetFutureYearTime(L(2020, 2, 29, 12), 1), "2021-03-01 12:00:00"},
      {"day -3", GetFutureDayTime(ref, -3), "2021-05-12 10:20:30"},
      {"hour +14", GetFutureHourTime(ref, 14), "2021-05-16 00:20:30"},
      {"minute -21", GetFutureMinuteTime(ref, -21), "2021-05-15 09:59:30"},
      {"day specific 24h", GetFutureDayTimeSpecific(ref, 0, 24, 0, 0), "2021-05-16 00:00:00"},
      {"year specific", GetFutureYearTimeSpecific(ref, -1, 13, 1, 0, 0, 0), "2021-01-01 00:00:00"},
      {"month specific", GetFutureMonthTimeSpecific(ref, 1, 31, 0, 0, 0), "2021-07-01 00:00:00"},
      {"hour specific", GetFutureHourTimeSpecific(ref, -11, 0, 0), "2021-05-14 23:00:00"},
      {"minute specific", GetFutureMinuteTimeSpecific(ref, 0, 61), "2021-05-15 10:21:01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(W(c.got), c.want);
    EXPECT_EQ(c.got.nsec, 0);
  }
}

TEST(Timex, StartsReadFromTheClock) {
  struct Row {
    const char* name;
    Time now;
    std::function<Time(const Clock&)> fn;
    const char* want;
  };
  const Row rows[] = {
      {"old year (0,0)", L(2021, 6, 15, 9), [](const Clock& c) { return GetUnixToOldYearTime(0, 0, c); },
       "2021-06-01 00:00:00"},
      {"old year (0,6)", L(2021, 6, 15, 9), [](const Clock& c) { return GetUnixToOldYearTime(0, 6, c); },
       "2020-12-01 00:00:00"},
      {"old year (1,0)", L(2021, 6, 15, 9), [](const Clock& c) { return GetUnixToOldYearTime(1, 0, c); },
       "2020-06-01 00:00:00"},
      {"hours back over midnight", L(2021, 6, 15, 0, 30),
       [](const Clock& c) { return GetLastServeralHoursFromZero(1, c); }, "2021-06-14 23:00:00"},
      {"hours ahead", L(2021, 6, 15, 23, 30), [](const Clock& c) { return GetLastServeralHoursFromZero(-1, c); },
       "2021-06-16 00:00:00"},
      {"minutes back", L(2021, 6, 15, 10, 2, 40), [](const Clock& c) { return GetLastServeralMinuteFromZero(5, c); },
       "2021-06-15 09:57:00"},
      {"yesterday at 1 March", L(2021, 3, 1, 12), [](const Clock& c) { return GetUnixToNewTimeDay(-1, c); },
       "2021-02-28 00:00:00"},
      {"today", L(2021, 3, 1, 12), [](const Clock& c) { return GetUnixToNewTimeDay(0, c); }, "2021-03-01 00:00:00"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const clock::FakeClock clock(r.now.ToWall());
    EXPECT_EQ(W(r.fn(clock)), r.want);
  }
}

TEST(Timex, FormatTimeFormat) {
  using K = LayoutElement::Kind;
  auto kinds = [](const Layout& l) {
    std::string s;
    for (const auto& e : l) {
      switch (e.kind) {
        case K::kYear: s += "Y"; break;
        case K::kMonth: s += "M"; break;
        case K::kDay: s += "D"; break;
        case K::kHour: s += "h"; break;
        case K::kMinute: s += "m"; break;
        case K::kSecond: s += "s"; break;
        case K::kFraction: s += "." + std::to_string(e.digits); break;
        case K::kLiteral: s += "[" + e.text + "]"; break;
      }
    }
    return s;
  };
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"2021-06-01", "Y[-]M[-]D"},
      {"abcdefghij", "Y[-]M[-]D"},
      {"2021-06-01 08:00:00", "Y[-]M[-]D[ ]h[:]m[:]s"},
      {"2021-06-01T08:00:00Z", "Y[-]M[-]D[T]h[:]m[:]s[Z]"},
      {"2021-06-01T08:00:00.123Z", "Y[-]M[-]D[T]h[:]m[:]s.3[Z]"},
      {"2021-06-01T08:00:00+08:00", "Y[-]M[-]D[T]h[:]m[:]s[+08:00]"},
      {"2021-06-01T08:00:00.123456+08:00", "Y[-]M[-]D[T]h[:]m[:]s.6[+08:00]"},
      {"2021-06-01T08:00:00.Z", "Y[-]M[-]D[T]h[:]m[:]s"},
      {"2021-06-01 08:00:00.5", "Y[-]M[-]D[ ]h[:]m[:]s"},
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(FormatTimeFormat(c.text)), c.want) << c.text;
}

TEST(Timex, ConvertStringToTime) {
  struct Case {
    const char* text;
    const char* want;  // window text, or null for a parse failure
    int32_t nsec = 0;
  };
  const Case cases[] = {
      {"2021-06-01", "2021-06-01 00:00:00"},
      {"2021-06-01 08:00:00", "2021-06-01 08:00:00"},
      {"2021-06-01T08:00:00Z", "2021-06-01 08:00:00"},
      {"2021-06-01T08:00:00+01:00", "2021-06-01 08:00:00"},
      {"2021-06-01T08:00:00.123Z", "2021-06-01 08:00:00", 123000000},
      {"2021-06-01T08:00:00.123456+08:00", "2021-06-01 08:00:00", 123456000},
      {"2021-06-01 08:00:00.5", "2021-06-01 08:00:00", 500000000},
      {"2021-06-01 8:00:00", "2021-06-01 08:00:00"},
      {"2024-02-29", "2024-02-29 00:00:00"},
      {"2021-06-01T08:00:00.Z", nullptr},
      {"2021-02-29", nullptr},
      {"2021/05/01", nullptr},
      {"2021-13-01", nullptr},
      {"2021-06-01 24:00:00", nullptr},
      {"2021-06-01 08:60:00", nullptr},
      {"2021-06-01 08:00:60", nullptr},
      {"abcdefghij", nullptr},
      {"2021-06-01 08:00", nullptr},
      {"2021-06-01 08:00:00x", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ConvertStringToTime(FormatTimeFormat(c.text), c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(W(*r), c.want);
    EXPECT_EQ(r->nsec, c.nsec);
  }
  auto utc = ConvertStringToTime(FormatTimeFormat("2021-06-01T08:00:00Z"), "2021-06-01T08:00:00Z", Location::kUTC);
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->sec, 1622534400);
}

TEST(Timex, ValueConversion) {
  const Time t{1622505600, 123456789};
  const Time back = Time::FromValue(t.ToValue());
  EXPECT_EQ(back.sec, t.sec);
  EXPECT_EQ(back.nsec, 123456000);
  const Time neg = Time::FromValue(json::Time(std::chrono::microseconds(-1)));
  EXPECT_EQ(neg.sec, -1);
  EXPECT_EQ(neg.nsec, 999999000);
}

TEST(Timex, WallConversion) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  struct Case {
    const char* name;
    system_clock::time_point wall;
    Time want;
  };
  const Case cases[] = {
      {"epoch", system_clock::time_point{}, Time{0, 0}},
      {"nanoseconds", system_clock::time_point(nanoseconds(1622505600123456789)), Time{1622505600, 123456789}},
      {"before 1970 floors", system_clock::time_point(nanoseconds(-1)), Time{-1, 999999999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Time::FromWall(c.wall), c.want);
    EXPECT_EQ(c.want.ToWall(), c.wall);
    EXPECT_EQ(Now(clock::FakeClock(c.wall)), c.want);
  }
  EXPECT_EQ((Time{int64_t{1} << 40, 0}.ToWall()), system_clock::time_point::max());
  EXPECT_EQ((Time{-(int64_t{1} << 40), 0}.ToWall()), system_clock::time_point::min());
}

}  // namespace
}  // namespace dravik::service::timex
