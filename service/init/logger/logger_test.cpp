/*
 * Tests NewLogger against the process-wide logger, whose clock is fixed so that expected lines can
 * be written out in full. Each case resets the logger to info level, text format and a fresh
 * capture writer, captures the standard streams, logs at debug, warning and error, and checks that
 * the lines reach exactly one place. The file case writes through the rotating writer into a
 * temporary directory and reads the files back.
 */
#include "service/init/logger/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/logger/logger.h"
#include "tests/mocks/clock/clock_testing.h"
#include "tests/mocks/logger/logger_testing.h"

namespace dravik::service::init::logger {
namespace {

namespace log = ::dravik::service::logger;

// Only the level, format, output and file name come from the arguments; the rotation fields keep
// their defaults.
config::Log Settings(int64_t level, std::string format = "", std::string output = "", std::string file = "") {
  config::Log l;
  l.Level = level;
  l.Format = std::move(format);
  l.Output = std::move(output);
  l.OutputFile = std::move(file);
  return l;
}

// Sets both cleaning rules, which RotatingFileWriter::New refuses, so NewLogger fails before any
// file or directory is made.
config::Log BothCleaningRules(config::Log l) {
  l.MaxAge = 10;
  l.RotationCount = 3;
  return l;
}

// Where a case expects its lines: the capture writer installed before NewLogger ran, or standard
// output or standard error.
enum class Sink { kBefore, kStdout, kStderr };

class NewLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the fake clock every timestamp is the same, so expected lines are fixed strings.
    log::StandardLogger().SetClock(clock_);
    Reset(std::make_shared<log::CaptureWriter>());
  }
  void TearDown() override {
    // Leaves a null output and the real clock behind for the tests that follow.
    Reset(nullptr);
    log::StandardLogger().SetClock(clock::RealClock());
  }

  // The initial state of the process-wide logger, writing to `out`.
  static void Reset(std::shared_ptr<log::Writer> out) {
    log::SetLevel(log::InfoLevel);
    log::SetFormatter("");
    log::SetOutput(std::move(out));
    log::SetVersion("");
  }

  const clock::FakeClock clock_{log::TestInstant()};
};

TEST_F(NewLoggerTest, AppliesTheSettings) {
  struct Case {
    const char* name;
    config::Log settings;
    Sink sink;
    std::string want;  // what reaches the sink from Debugf, Warnf and Errorf
    std::string err;
  };
  // The two lines that level 4 lets through in text format; Debugf stays silent below level 5.
  const std::string warn_error =
      log::ShanghaiText(" level=warning msg=w\n") + log::ShanghaiText(" level=error msg=e\n");
  const Case cases[] = {
      {"level 2 writes errors only", Settings(2), Sink::kBefore, log::ShanghaiText(" level=error msg=e\n"), ""},
      {"level 0 writes none of them", Settings(0), Sink::kBefore, "", ""},
      {"level 5 writes debug too", Settings(5), Sink::kBefore, log::ShanghaiText(" level=debug msg=d\n") + warn_error,
       ""},
      {"json", Settings(4, "json"), Sink::kBefore,
       R"({"level":"warning","msg":"w","time":"2021-06-01T08:17:05+08:00"})"
       "\n"
       R"({"level":"error","msg":"e","time":"2021-06-01T08:17:05+08:00"})"
       "\n",
       ""},
      {"JSON in capitals is text", Settings(4, "JSON"), Sink::kBefore, warn_error, ""},
      {"stdout", Settings(4, "", "stdout"), Sink::kStdout, warn_error, ""},
      {"stderr", Settings(4, "", "stderr"), Sink::kStderr, warn_error, ""},
      {"file without a name keeps the output", Settings(4, "", "file"), Sink::kBefore, warn_error, ""},
      {"output compared exactly", Settings(4, "", "STDOUT"), Sink::kBefore, warn_error, ""},
      {"empty output keeps the output", Settings(4), Sink::kBefore, warn_error, ""},
      {"file writer not set up fails and keeps the output", BothCleaningRules(Settings(2, "text", "file", "app.log")),
       Sink::kBefore, log::ShanghaiText(" level=error msg=e\n"), "options MaxAge and RotationCount cannot be both set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = std::make_shared<log::CaptureWriter>();
    Reset(before);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Runs while both standard streams are captured, so lines that a new stdout or stderr output
    // sends are caught rather than printed.
    auto cleanup = NewLogger(c.settings);
    log::Debugf("d");
    log::Warnf("w");
    log::Errorf("e");
    log::SetOutput(before);  // back to the capture before the standard streams are read
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::string kept;
    // Whatever reached the writer that was in place before NewLogger ran.
    for (const auto& l : before->Lines()) kept += l;

    if (c.err.empty()) {
      ASSERT_TRUE(cleanup.has_value()) << cleanup.error().Text();
      // Success must hand back a callable clean-up, which is then run.
      ASSERT_TRUE(static_cast<bool>(*cleanup));
      (*cleanup)();
    } else {
      ASSERT_FALSE(cleanup.has_value());
      EXPECT_EQ(cleanup.error().Text(), c.err);
    }
    // Each case's lines are expected at its one sink, and the other two must stay empty.
    EXPECT_EQ(kept, c.sink == Sink::kBefore ? c.want : "");
    EXPECT_EQ(out, c.sink == Sink::kStdout ? c.want : "");
    EXPECT_EQ(err, c.sink == Sink::kStderr ? c.want : "");
  }
}

// With a null output the logger writes to standard error, and "file" without a name must leave it
// that way.
TEST_F(NewLoggerTest, FileWithoutANameLeavesStandardError) {
  Reset(nullptr);
  ::testing::internal::CaptureStderr();
  auto cleanup = NewLogger(Settings(4, "", "file"));
  log::Errorf("still here");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), log::ShanghaiText(" level=error msg=\"still here\"\n"));
  EXPECT_TRUE(cleanup.has_value());
}

TEST_F(NewLoggerTest, FileOutputWritesEntriesToTheLinkedFile) {
  char tmpl[] = "/tmp/dravik-newlogger-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  config::Log settings = Settings(4, "", "file", (dir / "logs" / "app.log").string());
  // 1440 minutes makes each period a whole day, starting at local midnight.
  settings.RotationTime = 1440;
  auto cleanup = NewLogger(settings);
  ASSERT_TRUE(cleanup.has_value()) << cleanup.error().Text();
  log::Warnf("w");
  log::Errorf("e");
  Reset(nullptr);  // lets go of the file

  // The file name follows the system clock, which the test does not fix: all
  // files of the pattern together hold the entries.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "logs" / "app.log"));
  std::string got;
  for (const auto& e : std::filesystem::directory_iterator(dir / "logs")) {
    // The link points at one of these files; reading it as well would count its entries twice.
    if (e.is_symlink()) continue;
    // Each real file is named from the pattern, so it starts with the link's name and a dot.
    EXPECT_TRUE(e.path().filename().string().starts_with("app.log.")) << e.path();
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    got += text.str();
  }
  EXPECT_EQ(got, log::ShanghaiText(" level=warning msg=w\n") + log::ShanghaiText(" level=error msg=e\n"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dravik::service::init::logger
