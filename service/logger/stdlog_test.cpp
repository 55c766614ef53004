/*
 * Checks line formatting against a fixed instant, that Printf emits one timestamped line per call,
 * and that the process-wide logger writes to standard error and ends the process with status 1
 * after a fatal line.
 */
#include "service/logger/stdlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/mocks/clock/clock_testing.h"
#include "tests/mocks/logger/logger_testing.h"

namespace dravik::service::logger {
namespace {

TEST(StdLine, Lines) {
  struct Case {
    const char* name;
    std::string msg;
    std::string want;
  };
  // A line feed is added only when the last byte is not one; earlier and inner line feeds pass
  // through, and the text is written as given, unquoted.
  const Case cases[] = {
      {"line feed added", "hello world", "2021/06/01 08:17:05 hello world\n"},
      {"line feed kept", "done\n", "2021/06/01 08:17:05 done\n"},
      {"only the last one counts", "a\n\n", "2021/06/01 08:17:05 a\n\n"},
      {"inner line feed", "a\nb", "2021/06/01 08:17:05 a\nb\n"},
      {"empty", "", "2021/06/01 08:17:05 \n"},
      {"not quoted", "配置文件: \"x\"", "2021/06/01 08:17:05 配置文件: \"x\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StdLine(TestInstant(), c.msg), c.want);
  }
}

TEST(StdLogger, PrintfWritesOneLinePerCall) {
  auto out = std::make_shared<CaptureWriter>();
  const clock::FakeClock clock(TestInstant());
  StdLogger l(out, clock);
  l.Printf("job %s: %d", "k1", 3);
  // The message already ends in a line feed, so none is added.
  l.Printf("%v\n", errors::Plain("boom"));
  EXPECT_THAT(out->Lines(), ::testing::ElementsAre("2021/06/01 08:17:05 job k1: 3\n", "2021/06/01 08:17:05 boom\n"));
}

TEST(StdLogger, StdPrintfGoesToStandardError) {
  ::testing::internal::CaptureStderr();
  StdPrintf("hello %d", 42);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::MatchesRegex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} hello 42)"
                                      "\n"));
}

TEST(StdLogger, StdFatalfWritesThenExits) {
  // The threadsafe style runs the death test in a freshly executed child rather than a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StdFatalf("bad config %s", "x.yaml"), ::testing::ExitedWithCode(1),
              ::testing::MatchesRegex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} bad config x\.yaml)"
                                      "\n"));
}

}  // namespace
}  // namespace dravik::service::logger
