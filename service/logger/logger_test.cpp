/*
 * Tests the process-wide logger through its free functions and the Entry builder. It checks which
 * levels write, that disabled ones format nothing and read no clock, fatal exits, formatter
 * choice, context fields, fitting of error messages, failure reports and that lines never mix
 * across threads. StandardLogger outlives every test, so LoggerTest points it at a fresh
 * CaptureWriter and a CountingClock before each test, then returns it to standard error and the
 * real clock afterwards.
 */
#include "service/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "service/util/strings/strings.h"
#include "tests/mocks/logger/logger_testing.h"

namespace dravik::service::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Counts how often it is formatted.
struct Counted {
  // Shared by every Counted value because GoFormat keeps no state of its own; SetUp zeroes it so
  // each test counts only its own formatting.
  static inline std::atomic<int> formatted{0};
};
// Writes "counted" for a Counted argument and counts the call, so a test can prove a disabled
// level never formatted its arguments.
void GoFormat(Printer& p, const Counted&) {
  ++Counted::formatted;
  p.String("counted");
}

// Reads TestInstant() and counts its wall readings.
class CountingClock final : public clock::Clock {
 public:
  // Logger::Write reads the wall time once per written entry, under its lock; a count of zero
  // shows a disabled level never reached Write.
  std::chrono::system_clock::time_point Wall() const override {
    ++reads;
    return TestInstant();
  }
  std::chrono::steady_clock::time_point Steady() const override { return {}; }

  mutable std::atomic<int> reads{0};
};

// Every test starts from the process-wide logger's initial state, writing
// into a capture at the fixed instant.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style runs each EXPECT_EXIT child as a fresh run of the test binary rather
    // than a fork of this process, which may have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    out_ = std::make_shared<CaptureWriter>();
    SetLevel(InfoLevel);
    SetFormatter("");
    SetOutput(out_);
    // The logger keeps only a pointer to clock_, which lives only as long as the fixture; TearDown
    // therefore hands the logger back the real clock.
    StandardLogger().SetClock(clock_);
    SetVersion("");
    Counted::formatted = 0;
  }
  void TearDown() override {
    // A null output selects standard error, so the logger drops its reference to this test's
    // capture.
    SetOutput(nullptr);
    StandardLogger().SetClock(clock::RealClock());
    SetLevel(InfoLevel);
    SetFormatter("");
    SetVersion("");
  }

  std::shared_ptr<CaptureWriter> out_;
  CountingClock clock_;
};

TEST_F(LoggerTest, InitialLevelIsInfo) {
  // A freshly built Logger, not the process-wide one, shows the constructor's default level.
  Logger fresh;
  EXPECT_EQ(fresh.GetLevel(), InfoLevel);
  EXPECT_EQ(Version(), "");
}

TEST_F(LoggerTest, LevelsDecideWhatIsWritten) {
  struct Case {
    const char* name;
    Level level;
    std::vector<std::string> want;
  };
  // An entry is written when its level is at most the logger's, ordered panic, fatal, error,
  // warning, info, debug. At info, debug is dropped; at panic nothing above it, error included,
  // gets through, and -1 blocks every level.
  const Case cases[] = {
      {"error level", ErrorLevel, {ShanghaiText(" level=error msg=e\n")}},
      {"warning level", WarnLevel, {ShanghaiText(" level=warning msg=w\n"), ShanghaiText(" level=error msg=e\n")}},
      {"info level", InfoLevel, {ShanghaiText(" level=warning msg=w\n"), ShanghaiText(" level=error msg=e\n")}},
      {"debug level",
       DebugLevel,
       {ShanghaiText(" level=debug msg=d\n"), ShanghaiText(" level=warning msg=w\n"),
        ShanghaiText(" level=error msg=e\n")}},
      {"panic level", PanicLevel, {}},
      {"negative level", -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_ = std::make_shared<CaptureWriter>();
    SetOutput(out_);
    SetLevel(c.level);
    Debugf("d");
    Warnf("w");
    Errorf("e");
    EXPECT_EQ(out_->Lines(), c.want);
  }
}

TEST_F(LoggerTest, FormatsWithTheValues) {
  // Non-ASCII text forces quotes and stays raw; %v and %+v of a plain error both give just its
  // message.
  Errorf("服务启动，运行模式：%s，版本号：%s，进程号：%d", "debug", "v3.0.25", 42);
  Warnf("%v|%+v", errors::Plain("boom"), errors::Plain("bang"));
  EXPECT_THAT(out_->Lines(),
              ElementsAre(ShanghaiText(" level=error msg=\"服务启动，运行模式：debug，版本号：v3.0.25，进程号：42\"\n"),
                          ShanghaiText(" level=warning msg=\"boom|bang\"\n")));
}

TEST_F(LoggerTest, LevelOffMeansNoFormattingAndNoTime) {
  // With level error, none of these calls formats Counted or reads the clock, entries from
  // WithContext included. The one Errorf afterwards formats once and reads the time once.
  SetLevel(ErrorLevel);
  Debugf("%v", Counted{});
  Warnf("%v", Counted{});
  WithContext().Infof("%v", Counted{});
  WithContext().Tracef("%v", Counted{});
  EXPECT_EQ(Counted::formatted, 0);
  EXPECT_EQ(clock_.reads, 0);
  EXPECT_THAT(out_->Lines(), IsEmpty());

  Errorf("%v", Counted{});
  EXPECT_EQ(Counted::formatted, 1);
  EXPECT_EQ(clock_.reads, 1);
  EXPECT_THAT(out_->Lines(), ElementsAre(ShanghaiText(" level=error msg=counted\n")));
}

TEST_F(LoggerTest, FatalfAtLevelZeroWritesNothingAndExits) {
  // The child writes to standard error because that is what EXPECT_EXIT matches. At panic level
  // the fatal entry is off and nothing is written, yet Fatalf still ends with status 1.
  EXPECT_EXIT(
      {
        SetOutput(Stderr());
        SetLevel(PanicLevel);
        Fatalf("gone %d", 1);
      },
      ::testing::ExitedWithCode(1), IsEmpty());
}

TEST_F(LoggerTest, FatalfWritesThenExits) {
  // With fatal enabled the line comes out before the exit; the blank in "gone 1" makes the message
  // quoted.
  EXPECT_EXIT(
      {
        SetOutput(Stderr());
        SetLevel(FatalLevel);
        Fatalf("gone %d", 1);
      },
      ::testing::ExitedWithCode(1), ::testing::Eq(ShanghaiText(" level=fatal msg=\"gone 1\"\n")));
}

TEST_F(LoggerTest, EntryFatalfExits) {
  // The default info level lets the fatal entry through, carrying the version set in the child.
  EXPECT_EXIT(
      {
        SetOutput(Stderr());
        SetVersion("v3.0.25");
        WithContext().Fatalf("x");
      },
      ::testing::ExitedWithCode(1), ::testing::Eq(ShanghaiText(" level=fatal msg=x version=v3.0.25\n")));
}

TEST_F(LoggerTest, FormatterIsChosenByTheExactWord) {
  struct Case {
    const char* format;
    std::string want;
  };
  // Only the exact word "json" selects JSON lines. Case changes, a trailing blank, the empty text
  // and "text" all give text lines.
  const Case cases[] = {
      {"json", R"({"level":"error","msg":"m","time":"2021-06-01T08:17:05+08:00"})"
               "\n"},
      {"JSON", ShanghaiText(" level=error msg=m\n")},
      {"Json", ShanghaiText(" level=error msg=m\n")},
      {"json ", ShanghaiText(" level=error msg=m\n")},
      {"", ShanghaiText(" level=error msg=m\n")},
      {"text", ShanghaiText(" level=error msg=m\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    out_ = std::make_shared<CaptureWriter>();
    SetOutput(out_);
    SetFormatter(c.format);
    Errorf("m");
    EXPECT_THAT(out_->Lines(), ElementsAre(c.want));
  }
}

TEST_F(LoggerTest, WithContextLines) {
  const Error plain = errors::Plain("no stack");
  const Error stacked = errors::New("boom");
  struct Case {
    const char* name;
    std::string version;
    std::function<Context()> ctx;
    std::string text;
    std::string json;
  };
  const std::string jt = R"("time":"2021-06-01T08:17:05+08:00")";
  // Each case is checked in both formats, and an empty expectation skips that format. Text fields
  // follow msg in byte order, while JSON sorts time among them, between tag and trace_id. Empty
  // trace, user and tag values are left out, but version is always written. Of two tags, the one
  // added last is read.
  const Case cases[] = {
      {"tag of the main line", "v3.0.25", [] { return NewTagContext(Context::Background(), "__main__"); },
       ShanghaiText(" level=info msg=started tag=__main__ version=v3.0.25\n"),
       R"({"level":"info","msg":"started","tag":"__main__",)" + jt +
           R"(,"version":"v3.0.25"})"
           "\n"},
      {"empty version still written", "", [] { return Context::Background(); },
       ShanghaiText(" level=info msg=started version=\n"),
       R"({"level":"info","msg":"started",)" + jt +
           R"(,"version":""})"
           "\n"},
      {"every value", "v1",
       [&] {
         auto ctx = NewTraceIDContext(Context::Background(), "t-1");
         ctx = NewUserIDContext(ctx, "u@2");
         ctx = NewTagContext(ctx, "job 7");
         // A plain error's verbose form is just its message, so the stack field reads "no stack".
         return NewStackContext(ctx, plain);
       },
       ShanghaiText(" level=info msg=started stack=\"no stack\" tag=\"job 7\" trace_id=t-1 user_id=u@2 version=v1\n"),
       R"({"level":"info","msg":"started","stack":"no stack","tag":"job 7",)" + jt +
           R"(,"trace_id":"t-1","user_id":"u@2","version":"v1"})"
           "\n"},
      {"empty texts left out", "v1",
       [] { return NewUserIDContext(NewTraceIDContext(NewTagContext(Context::Background(), ""), ""), ""); },
       ShanghaiText(" level=info msg=started version=v1\n"),
       R"({"level":"info","msg":"started",)" + jt +
           R"(,"version":"v1"})"
           "\n"},
      {"nearest tag wins", "v1", [] { return NewTagContext(NewTagContext(Context::Background(), "outer"), "inner"); },
       ShanghaiText(" level=info msg=started tag=inner version=v1\n"),
       R"({"level":"info","msg":"started","tag":"inner",)" + jt +
           R"(,"version":"v1"})"
           "\n"},
      {"stack of a recorded error", "v1", [&] { return NewStackContext(Context::Background(), stacked); },
       ShanghaiText(" level=info msg=started stack=" + Quote(stacked.Verbose()) + " version=v1\n"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetVersion(c.version);
    for (const char* format : {"text", "json"}) {
      const std::string& want = std::string_view(format) == "json" ? c.json : c.text;
      if (want.empty()) continue;
      out_ = std::make_shared<CaptureWriter>();
      SetOutput(out_);
      SetFormatter(format);
      WithContext(c.ctx()).Infof("started");
      EXPECT_THAT(out_->Lines(), ElementsAre(want)) << format;
    }
  }
}

TEST_F(LoggerTest, StackFieldHoldsTheRecordedFrames) {
  const Error err = errors::New("boom");
  // errors::New records where it was called, so the stack field starts with the message and a
  // newline and names this file.
  const Entry e = WithContext(NewStackContext(Context::Background(), err));
  ASSERT_TRUE(e.fields().contains("stack"));
  EXPECT_EQ(e.fields().at("stack"), err.Verbose());
  EXPECT_TRUE(e.fields().at("stack").starts_with("boom\n")) << e.fields().at("stack");
  EXPECT_NE(e.fields().at("stack").find("logger_test.cpp:"), std::string::npos) << e.fields().at("stack");
}

TEST_F(LoggerTest, EntryLevelsAndFields) {
  SetLevel(TraceLevel);
  // The key msg clashes with the line's own member and is written as fields.msg. The error field
  // is written as its text, quoted because '<' is not a bare character. Trace level lets every
  // call through, and Logf at panic writes without exiting.
  const Entry e = WithContext().WithField("err", errors::Plain("a<b")).WithField("msg", "shadow");
  e.Tracef("t");
  e.Debugf("d");
  e.Infof("i");
  e.Warnf("w");
  e.Errorf("e%s", "!");
  e.Logf(PanicLevel, "p");
  const std::string rest = " err=\"a<b\" fields.msg=shadow version=\n";
  EXPECT_THAT(out_->Lines(),
              ElementsAre(ShanghaiText(" level=trace msg=t" + rest), ShanghaiText(" level=debug msg=d" + rest),
                          ShanghaiText(" level=info msg=i" + rest), ShanghaiText(" level=warning msg=w" + rest),
                          ShanghaiText(" level=error msg=\"e!\"" + rest), ShanghaiText(" level=panic msg=p" + rest)));
}

TEST_F(LoggerTest, ErrorMessagesAreCutAboveTheLimitOthersNot) {
  SetLevel(TraceLevel);
  const std::string over(errors::kMaxTextSize + 1000, 'x');
  const std::string limit(errors::kMaxTextSize, 'x');
  const std::string cut = Quote(strings::CutText(over, errors::kMaxTextSize));
  struct Case {
    const char* name;
    std::function<void()> log;
    std::string want;
  };
  // Levels at error or above, panic included, have their message cut, also through an Entry. A
  // message of exactly kMaxTextSize stays whole and bare, and warning and debug messages keep
  // every byte however long.
  const Case cases[] = {
      {"error, over the limit", [&] { Errorf("%s", over); }, " level=error msg=" + cut + "\n"},
      {"panic, over the limit", [&] { StandardLogger().Logf(PanicLevel, {}, "%s", over); },
       " level=panic msg=" + cut + "\n"},
      {"entry at error level", [&] { WithContext().Errorf("%s", over); }, " level=error msg=" + cut + " version=\n"},
      {"error, exactly the limit", [&] { Errorf("%s", limit); }, " level=error msg=" + limit + "\n"},
      {"warning, over the limit", [&] { Warnf("%s", over); }, " level=warning msg=" + over + "\n"},
      {"debug, over the limit", [&] { Debugf("%s", over); }, " level=debug msg=" + over + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_ = std::make_shared<CaptureWriter>();
    SetOutput(out_);
    c.log();
    const auto lines = out_->Lines();
    ASSERT_EQ(lines.size(), 1u);
    // A plain boolean check, so a failure prints only the first 120 and last 60 bytes of a very
    // long line.
    EXPECT_TRUE(lines[0] == ShanghaiText(c.want))
        << lines[0].substr(0, 120) << " ... " << lines[0].substr(lines[0].size() - 60);
  }
}

TEST_F(LoggerTest, ErrorMessagesAreMadeValidUTF8OthersKeepTheirBytes) {
  SetLevel(TraceLevel);
  // A platform reply's bytes in an error text. At error level and above the
  // message reads as the job's fail message does, one U+FFFD per bad byte;
  // below, the bytes reach the format, which escapes them in its own way.
  const std::string bad = "\xff\xfe\x81 boom \xc3";
  const std::string r = "\xEF\xBF\xBD";
  const std::string jt = R"("time":"2021-06-01T08:17:05+08:00")";
  struct Case {
    const char* name;
    Level level;
    const char* format;
    std::string want;
  };
  const Case cases[] = {
      {"error, text", ErrorLevel, "text", ShanghaiText(" level=error msg=\"" + r + r + r + " boom " + r + "\"\n")},
      {"fatal, text", FatalLevel, "text", ShanghaiText(" level=fatal msg=\"" + r + r + r + " boom " + r + "\"\n")},
      {"warning, text", WarnLevel, "text",
       ShanghaiText(R"( level=warning msg="\xff\xfe\x81 boom \xc3")"
                    "\n")},
      {"error, json", ErrorLevel, "json",
       R"({"level":"error","msg":")" + r + r + r + " boom " + r + R"(",)" + jt + "}\n"},
      {"debug, json", DebugLevel, "json", R"({"level":"debug","msg":"\ufffd\ufffd\ufffd boom \ufffd",)" + jt + "}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_ = std::make_shared<CaptureWriter>();
    SetOutput(out_);
    SetFormatter(c.format);
    // Logf is called directly, so fatal level writes its line without ending the process.
    StandardLogger().Logf(c.level, {}, "%s", bad);
    EXPECT_THAT(out_->Lines(), ElementsAre(c.want));
  }
}

TEST_F(LoggerTest, ContextValues) {
  const Context bg = Context::Background();
  EXPECT_EQ(FromTraceIDContext(bg), "");
  EXPECT_EQ(FromUserIDContext(bg), "");
  EXPECT_EQ(FromTagContext(bg), "");
  EXPECT_FALSE(FromStackContext(bg).has_value());
  // A shared text key of the same name is not the private key.
  const Context named = bg.WithValue(std::string("tagKey"), std::string("x"));
  EXPECT_EQ(FromTagContext(named), "");

  const Error err = errors::Plain("boom");
  const Context ctx = NewStackContext(NewTagContext(NewUserIDContext(NewTraceIDContext(bg, "t"), "u"), "g"), err);
  EXPECT_EQ(FromTraceIDContext(ctx), "t");
  EXPECT_EQ(FromUserIDContext(ctx), "u");
  EXPECT_EQ(FromTagContext(ctx), "g");
  ASSERT_TRUE(FromStackContext(ctx).has_value());
  EXPECT_TRUE(FromStackContext(ctx)->Is(err));
  EXPECT_EQ(FromTagContext(WithContext(ctx).context()), "g");
}

TEST_F(LoggerTest, FailedWriteIsReportedOnStandardError) {
  // The failure line goes straight to standard error with the writer's error text after "Failed to
  // write to log, ", and the entry itself is lost.
  SetOutput(std::make_shared<FailingWriter>("disk full"));
  ::testing::internal::CaptureStderr();
  Errorf("lost");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to write to log, disk full\n");
}

TEST_F(LoggerTest, NullOutputMeansStandardError) {
  SetOutput(nullptr);
  ::testing::internal::CaptureStderr();
  Errorf("here");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), ShanghaiText(" level=error msg=here\n"));
}

// Writes a line byte by byte, yielding in between, and notes any overlap: if
// two entries were ever written at once, their bytes would mix.
class SlowWriter final : public Writer {
 public:
  Result<void> Write(std::string_view line) override {
    // exchange returns the old flag, so finding it set means another Write was still running;
    // yielding between bytes widens that window.
    if (busy_.exchange(true)) overlaps_++;
    for (const char ch : line) {
      text_ += ch;
      std::this_thread::yield();
    }
    busy_ = false;
    return {};
  }
  std::string text_;  // read after the writers are joined
  std::atomic<bool> busy_{false};
  std::atomic<int> overlaps_{0};
};

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  // Eight threads write 50 lines each, half through Errorf and half through a tagged Entry; the
  // logger's lock must keep overlaps at zero.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  auto slow = std::make_shared<SlowWriter>();
  SetOutput(slow);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 2) {
          Errorf("thread %d entry %d", t, i);
        } else {
          WithContext(NewTagContext(Context::Background(), "t" + std::to_string(t))).Errorf("entry %d", i);
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(slow->overlaps_, 0);
  std::multiset<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      // Odd entries are quoted for their blanks, and even ones carry their thread's tag and the
      // empty version.
      want.insert(i % 2 ? ShanghaiText(Sprintf(" level=error msg=\"thread %d entry %d\"\n", t, i))
                        : ShanghaiText(Sprintf(" level=error msg=\"entry %d\" tag=t%d version=\n", i, t)));
    }
  }
  std::multiset<std::string> got;
  // Threads finish in no set order, so the text is split at each newline and compared as a
  // multiset; a missing final newline fails the ASSERT.
  for (size_t start = 0; start < slow->text_.size();) {
    const size_t end = slow->text_.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    got.insert(slow->text_.substr(start, end + 1 - start));
    start = end + 1;
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace dravik::service::logger
