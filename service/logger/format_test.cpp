/*
 * Checks how one log entry becomes a line. It covers FormatTime under several process zones, the
 * level names, how AddField treats reserved and repeated keys, and whole text and JSON lines at
 * TestInstant(). Each test walks a table under SCOPED_TRACE, so a failure names its case.
 * ZoneScope sets TZ for one case and restores it afterwards, or sets UTC when TZ was unset.
 */
#include "service/logger/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/mocks/logger/logger_testing.h"

namespace dravik::service::logger {
namespace {

using namespace std::chrono_literals;

// Switches the process's zone for one scope and puts the old one back. The
// tests that use it start no threads.
// NOLINTBEGIN(concurrency-mt-unsafe)
class ZoneScope {
 public:
  // Keeps the current TZ when one is set; otherwise old_ stays "UTC", so the destructor sets UTC
  // rather than unsetting TZ.
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes the C library reread TZ; without it zone conversions keep using the zone read
    // earlier.
    tzset();
  }
  ~ZoneScope() {
    setenv("TZ", old_.c_str(), 1);
    tzset();
  }

 private:
  std::string old_ = "UTC";
};
// NOLINTEND(concurrency-mt-unsafe)

TEST(FormatTime, ZoneOffsets) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    const char* tz;
    system_clock::time_point t;
    std::string want;
  };
  // Noon UTC in January, when London's offset is zero: a named zone at offset zero also gives Z,
  // just as UTC does.
  const auto winter = sys_days{year{2021} / January / 15} + 12h;
  // Each case shifts one instant by its zone: 00:17:05Z is 05:47:05 at +05:30, and the POSIX
  // string "<-0530>5:30" lies 5:30 west, giving 18:47:05 the day before. The 999ms case shows the
  // fraction is dropped, not rounded, and 500ms before the epoch floors to 23:59:59.
  const Case cases[] = {
      {"shanghai", "Asia/Shanghai", TestInstant(), "2021-06-01T08:17:05+08:00"},
      {"utc is Z", "UTC", TestInstant(), "2021-06-01T00:17:05Z"},
      {"london summer", "Europe/London", TestInstant(), "2021-06-01T01:17:05+01:00"},
      {"zero offset of a named zone is Z", "Europe/London", winter, "2021-01-15T12:00:00Z"},
      {"half hour east", "Asia/Kolkata", TestInstant(), "2021-06-01T05:47:05+05:30"},
      {"half hour west", "<-0530>5:30", TestInstant(), "2021-05-31T18:47:05-05:30"},
      {"fraction dropped", "Asia/Shanghai", TestInstant() + 999ms, "2021-06-01T08:17:05+08:00"},
      {"before 1970 floors", "UTC", system_clock::time_point{} - 500ms, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneScope zone(c.tz);
    EXPECT_EQ(FormatTime(c.t), c.want);
  }
}

TEST(LevelName, Table) {
  struct Case {
    Level level;
    std::string_view want;
  };
  // Levels run from panic to trace, with warn spelled "warning"; 7 and -1 fall outside the table
  // and both read "unknown".
  const Case cases[] = {{PanicLevel, "panic"},  {FatalLevel, "fatal"}, {ErrorLevel, "error"},
                        {WarnLevel, "warning"}, {InfoLevel, "info"},   {DebugLevel, "debug"},
                        {TraceLevel, "trace"},  {7, "unknown"},        {-1, "unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(LevelName(c.level), c.want);
  }
}

// Keys that would clash with the line's own time, level and msg members get a "fields." prefix;
// any other repeated key keeps its last value.
TEST(AddField, KeysOfTheLineAreRenamed) {
  Fields f;
  AddField(f, "time", "1");
  AddField(f, "level", "2");
  AddField(f, "msg", "3");
  AddField(f, "tag", "4");
  AddField(f, "tag", "5");  // the last one wins
  EXPECT_EQ(f, (Fields{{"fields.level", "2"}, {"fields.msg", "3"}, {"fields.time", "1"}, {"tag", "5"}}));
}

// One entry at TestInstant() and the line it gives.
struct LineCase {
  const char* name;
  Level level;
  std::string msg;
  Fields fields;
  std::string want;
};

TEST(TextLine, Lines) {
  const std::string t = ShanghaiText("");
  // A message stays bare only when made of letters, digits and -._/@^+. A blank, colon or
  // non-ASCII byte forces quotes, and UTF-8 stays as is. Control and invalid bytes become escapes
  // such as \n, \t, \x01 and \xff, and an empty message drops msg. Fields sort by byte, so "Zed"
  // (0x5A) precedes "_x" (0x5F).
  const LineCase cases[] = {
      {"letters and digits bare", InfoLevel, "abc123", {}, t + " level=info msg=abc123\n"},
      {"every bare symbol", WarnLevel, "a-b.c_d/e@f^g+h", {}, t + " level=warning msg=a-b.c_d/e@f^g+h\n"},
      {"blank quoted", ErrorLevel, "hello world", {}, t + " level=error msg=\"hello world\"\n"},
      {"chinese quoted and kept", InfoLevel, "服务退出", {}, t + " level=info msg=\"服务退出\"\n"},
      {"colon quoted", InfoLevel, "a:b", {}, t + " level=info msg=\"a:b\"\n"},
      {"escapes", DebugLevel, "say \"hi\"\\\n\t\x01", {}, t + " level=debug msg=\"say \\\"hi\\\"\\\\\\n\\t\\x01\"\n"},
      {"invalid utf-8", InfoLevel, "a\xff", {}, t + " level=info msg=\"a\\xff\"\n"},
      {"empty msg left out", InfoLevel, "", {}, t + " level=info\n"},
      {"fields in byte order",
       InfoLevel,
       "m",
       {{"version", "v3.0.25"}, {"tag", "__main__"}, {"Zed", "z"}, {"_x", "y"}},
       t + " level=info msg=m Zed=z _x=y tag=__main__ version=v3.0.25\n"},
      {"empty field bare", InfoLevel, "m", {{"version", ""}}, t + " level=info msg=m version=\n"},
      {"field quoted", InfoLevel, "m", {{"stack", "boom\nmain"}}, t + " level=info msg=m stack=\"boom\\nmain\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextLine(Line{TestInstant(), c.level, c.msg, &c.fields}), c.want);
  }
  // A null fields pointer writes the line with no fields.
  EXPECT_EQ(TextLine(Line{TestInstant(), FatalLevel, "x", nullptr}), t + " level=fatal msg=x\n");
}

TEST(JSONLine, Lines) {
  const std::string t = R"("time":"2021-06-01T08:17:05+08:00")";
  const LineCase cases[] = {
      {"plain", InfoLevel, "hello world", {}, R"({"level":"info","msg":"hello world",)" + t + "}\n"},
      {"empty msg kept", ErrorLevel, "", {}, R"({"level":"error","msg":"",)" + t + "}\n"},
      {"html escaped", WarnLevel, "<a&b>", {}, R"({"level":"warning","msg":"\u003ca\u0026b\u003e",)" + t + "}\n"},
      {"chinese kept", InfoLevel, "服务退出", {}, R"({"level":"info","msg":"服务退出",)" + t + "}\n"},
      {"fields sorted among the members",
       InfoLevel,
       "m",
       {{"version", "v3.0.25"}, {"tag", "__main__"}, {"a", "1"}, {"stack", "boom\n\tx.cpp:1"}},
       R"({"a":"1","level":"info","msg":"m","stack":"boom\n\tx.cpp:1","tag":"__main__",)" + t +
           R"(,"version":"v3.0.25"})"
           "\n"},
      {"empty field",
       InfoLevel,
       "m",
       {{"version", ""}},
       R"({"level":"info","msg":"m",)" + t +
           R"(,"version":""})"
           "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = JSONLine(Line{TestInstant(), c.level, c.msg, &c.fields});
    // On failure the error text is printed and the remaining cases are skipped.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace dravik::service::logger
