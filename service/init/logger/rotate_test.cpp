/*
 * Tests RotatingFileWriter against a FakeClock that starts at Shanghai(1, 8, 17), with each test
 * in its own fresh temporary directory that TearDown deletes. Writers are built through Make,
 * which places output_file in that directory and points the writer at the fixture's clock. Tests
 * then move the clock with Set to cross periods, and inspect the directory: which files exist for
 * each period and generation, where the link points, and what cleaning left behind. Touch plants
 * old files with chosen modification times relative to the fake wall clock. Option errors go
 * through MakeFileWriter, and pattern errors through ParsePattern directly.
 */
#include "service/init/logger/rotate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "service/init/logger/file_writer.h"
#include "service/logger/logger.h"
#include "tests/mocks/clock/clock_testing.h"

namespace dravik::service::init::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::system_clock;
using Instant = system_clock::time_point;

// hh:mm on the given day of June 2021 in Shanghai (UTC+8, no daylight saving).
Instant Shanghai(unsigned day, int hour, int minute) {
  using namespace std::chrono;
  // sys_days counts UTC days, so subtracting 8 hours turns the Shanghai wall time into UTC:
  // Shanghai(1, 8, 17) is 00:17:05 UTC on the same day, and Shanghai(1, 7, 59) is 23:59:05 UTC on
  // the day before. The 5 extra seconds put each instant inside its minute, so the expected names
  // only hold if the writer floors to the period start.
  return sys_days{year{2021} / June / std::chrono::day{day}} + hours(hour - 8) + minutes(minute) + seconds(5);
}

std::string ReadFile(const fs::path& p) {
  // Binary mode lets the contents compare byte for byte; a file that does not exist reads as an
  // empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Touch(const fs::path& p, Instant mtime) {
  std::ofstream(p) << "old\n";
  // The instant is split into whole seconds and the nanosecond remainder, and the same time is
  // used for both access and modification.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  const timespec times[2] = {ts, ts};
  // An ASSERT inside a void helper returns only from Touch, so the test itself goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// The names in `dir`, sorted.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  // The iteration does not descend into subdirectories: the link, the files and any subdirectory
  // each show up as a single name.
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so every test gets its own directory and leftover
    // files from other tests never count.
    char tmpl[] = "/tmp/dravik-rotate-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all also takes away the link and any subdirectories a test made.
  void TearDown() override { fs::remove_all(dir_); }

  // A writer reading `clock_` for the file `name` below the temporary directory.
  std::shared_ptr<RotatingFileWriter> Make(RotateOptions o, const std::string& name = "app.log") {
    // The name may hold subdirectories or strftime conversions; it always ends up below dir_.
    o.output_file = (dir_ / name).string();
    // The writer holds only a reference to clock_. The fixture outlives every writer made inside a
    // test body, and Set calls on clock_ steer the next Write.
    o.clock = clock_;
    auto w = RotatingFileWriter::New(std::move(o));
    EXPECT_TRUE(w.has_value()) << w.error().Text();
    // Returns nullptr on failure, so callers stop at ASSERT_TRUE(w) instead of dereferencing an
    // empty Result.
    return w ? *w : nullptr;
  }
  static void MustWrite(RotatingFileWriter& w, std::string_view line) {
    auto r = w.Write(line);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  }
  // read_symlink returns the target as it is stored. A link in the same directory reads as the
  // bare file name, and one across directories reads as the full path.
  std::string LinkTarget(const std::string& name = "app.log") const { return fs::read_symlink(dir_ / name).string(); }

  fs::path dir_;
  clock::FakeClock clock_{Shanghai(1, 8, 17)};
};

// Only rotation_time is set. With the other defaults there is no size limit, and because max_age
// and rotation_count are both 0, the 7-day age rule applies.
RotateOptions Every(int64_t rotation_minutes) {
  RotateOptions o;
  o.rotation_time = minutes(rotation_minutes);
  return o;
}

TEST_F(RotateTest, NamesThePeriodOnTheLocalWallClock) {
  struct Case {
    const char* name;
    int64_t rotation_time;
    Instant at;
    std::string want;
  };
  // Periods are whole multiples of rotation_time counted in local wall minutes. At 08:47 with 30
  // minutes the period starts at 08:30. At 07:59 local it is still the previous UTC day, yet the
  // daily period starts at local midnight. Both 0 and -5 fall back to one minute, so the name
  // carries 08:17.
  const Case cases[] = {
      {"hourly at 08:17", 60, Shanghai(1, 8, 17), "app.log.202106010800"},
      {"0 follows the minute", 0, Shanghai(1, 8, 17), "app.log.202106010817"},
      {"negative follows the minute", -5, Shanghai(1, 8, 17), "app.log.202106010817"},
      {"half hours", 30, Shanghai(1, 8, 47), "app.log.202106010830"},
      {"a day starts at local midnight", 1440, Shanghai(1, 8, 17), "app.log.202106010000"},
      {"a day before the UTC date changes", 1440, Shanghai(1, 7, 59), "app.log.202106010000"},
      {"two hours from local midnight", 120, Shanghai(1, 1, 30), "app.log.202106010000"},
      {"last minute of the day", 1, Shanghai(30, 23, 59), "app.log.202106302359"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own subdirectory, named from its index (the pointer difference), so one
    // case's link and files never meet another's.
    const std::string sub = std::string("case") + std::to_string(&c - cases);
    fs::create_directory(dir_ / sub);
    // The writer opens nothing until its first Write, which is where the period is chosen, so the
    // clock must show c.at by then.
    clock_.Set(c.at);
    auto w = Make(Every(c.rotation_time), sub + "/app.log");
    ASSERT_TRUE(w);
    // PeriodName returns the full path, so only the file name is compared.
    EXPECT_EQ(fs::path(w->PeriodName(c.at)).filename().string(), c.want);
    MustWrite(*w, "x\n");
    EXPECT_EQ(ReadFile(dir_ / sub / c.want), "x\n");
    EXPECT_EQ(LinkTarget(sub + "/app.log"), c.want);
    // Reading app.log succeeds only if the link resolves to the file just written.
    EXPECT_EQ(ReadFile(dir_ / sub / "app.log"), "x\n");  // through the link
  }
}

TEST_F(RotateTest, NextPeriodMovesTheLink) {
  auto w = Make(Every(60));
  ASSERT_TRUE(w);
  MustWrite(*w, "a\n");
  MustWrite(*w, "b\n");
  EXPECT_EQ(LinkTarget(), "app.log.202106010800");
  // 09:02 falls in the 09:00 hourly period, so the next Write opens a new file and moves the link
  // to it. The 08:00 file keeps its two lines.
  clock_.Set(Shanghai(1, 9, 2));
  MustWrite(*w, "c\n");
  EXPECT_EQ(ReadFile(dir_ / "app.log.202106010800"), "a\nb\n");
  EXPECT_EQ(ReadFile(dir_ / "app.log.202106010900"), "c\n");
  EXPECT_EQ(LinkTarget(), "app.log.202106010900");
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"app.log", "app.log.202106010800", "app.log.202106010900"}));
}

TEST_F(RotateTest, SizeLimitCountsGenerations) {
  RotateOptions o = Every(60);
  o.rotation_size = 10;
  {
    auto w = Make(o);
    ASSERT_TRUE(w);
    // 6 bytes a line: a file takes two lines before it has reached 10 bytes.
    for (int i = 0; i < 5; ++i) MustWrite(*w, "12345\n");
    EXPECT_EQ(ReadFile(dir_ / "app.log.202106010800"), "12345\n12345\n");
    EXPECT_EQ(ReadFile(dir_ / "app.log.202106010800.1"), "12345\n12345\n");
    EXPECT_EQ(ReadFile(dir_ / "app.log.202106010800.2"), "12345\n");
    // The link follows the generations as well as the periods.
    EXPECT_EQ(LinkTarget(), "app.log.202106010800.2");
    // A new period starts again at generation 0, whose name has no numeric suffix.
    clock_.Set(Shanghai(1, 9, 0));
    MustWrite(*w, "next\n");
    EXPECT_EQ(LinkTarget(), "app.log.202106010900");
  }
  // A new writer in the same period passes over the full files.
  clock_.Set(Shanghai(1, 8, 59));
  // 08:59 lies back in the 08:00 period. The new writer skips generation 0 and .1 (12 bytes each,
  // at or over the 10-byte limit) and appends to .2, which holds only 6 bytes.
  auto again = Make(o);
  ASSERT_TRUE(again);
  MustWrite(*again, "more\n");
  EXPECT_EQ(ReadFile(dir_ / "app.log.202106010800.2"), "12345\nmore\n");
  EXPECT_EQ(LinkTarget(), "app.log.202106010800.2");
}

TEST_F(RotateTest, NoSizeLimitAtZeroOrLess) {
  for (int64_t size : {0, -1}) {
    SCOPED_TRACE(size);
    // Removing the file first lets the second size start from an empty file instead of appending
    // to the first one's lines.
    fs::remove(dir_ / "app.log.202106010800");
    RotateOptions o = Every(60);
    o.rotation_size = size;
    auto w = Make(o);
    ASSERT_TRUE(w);
    for (int i = 0; i < 3; ++i) MustWrite(*w, "12345\n");
    EXPECT_EQ(ReadFile(dir_ / "app.log.202106010800"), "12345\n12345\n12345\n");
    EXPECT_FALSE(fs::exists(dir_ / "app.log.202106010800.1"));
  }
}

TEST_F(RotateTest, MaxAgeRemovesOlderFilesOfThePattern) {
  struct Case {
    const char* name;
    int64_t max_age;
    std::set<std::string> want;  // besides the link, the current file and the files never matched
  };
  const std::set<std::string> fresh = {"app.log.202106010815"};
  const Case cases[] = {
      {"10 minutes", 10, fresh},
      {"0 means 7 days",
       0,
       {"app.log.202106010815", "app.log.202106010810.1", "app.log.202106010700", "app.log.202105260000"}},
      {"less than 0 counts as 0",
       -5,
       {"app.log.202106010815", "app.log.202106010810.1", "app.log.202106010700", "app.log.202105260000"}},
  };
  // These names never match the pattern, and the link and the current file are never removed:
  // notes.txt, a non-numeric suffix, a trailing .tmp, and a directory whose name ends in .d.
  const std::set<std::string> never = {"app.log",     "app.log.202106010800",     "notes.txt",
                                       "app.log.old", "app.log.202106010600.tmp", "app.log.202105010000.d"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is rebuilt for each case because the previous case's cleaning deleted some of
    // the planted files.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Touch(dir_ / "app.log.202106010815", clock_.Wall() - minutes(2));
    // Age is judged by modification time, not by the name. This file's name is only 7 minutes old
    // at 08:17, yet it is removed under a 10-minute max_age because it was touched 20 minutes
    // back. The 0 and -5 cases keep everything except the 8-day-old file.
    Touch(dir_ / "app.log.202106010810.1", clock_.Wall() - minutes(20));
    Touch(dir_ / "app.log.202106010700", clock_.Wall() - minutes(77));
    Touch(dir_ / "app.log.202105260000", clock_.Wall() - std::chrono::days(6));
    Touch(dir_ / "app.log.202105200000", clock_.Wall() - std::chrono::days(8));
    Touch(dir_ / "notes.txt", clock_.Wall() - std::chrono::days(30));
    Touch(dir_ / "app.log.old", clock_.Wall() - std::chrono::days(30));
    Touch(dir_ / "app.log.202106010600.tmp", clock_.Wall() - std::chrono::days(30));
    fs::create_directory(dir_ / "app.log.202105010000.d");
    RotateOptions o = Every(60);
    o.max_age = minutes(c.max_age);
    auto w = Make(o);
    ASSERT_TRUE(w);
    MustWrite(*w, "x\n");
    std::set<std::string> want = c.want;
    want.insert(never.begin(), never.end());
    EXPECT_EQ(Names(dir_), want);
  }
}

TEST_F(RotateTest, OldFilesGoWhateverThePathSays) {
  fs::create_directory(dir_ / "sub");
  for (const std::string name : {"./app.log", "sub/../app.log", "sub/./../app.log"}) {
    SCOPED_TRACE(name);
    // Touch recreates the 8-day-old file on every pass; each spelling of the path has to clean it
    // from the same directory.
    Touch(dir_ / "app.log.202105200000", clock_.Wall() - std::chrono::days(8));
    auto w = Make(Every(60), name);
    ASSERT_TRUE(w);
    MustWrite(*w, "x\n");
    EXPECT_FALSE(fs::exists(dir_ / "app.log.202105200000"));
    EXPECT_TRUE(fs::exists(dir_ / "app.log.202106010800"));
  }
}

TEST_F(RotateTest, RotationCountKeepsTheNewest) {
  for (int i = 1; i <= 5; ++i) {
    // This creates app.log.202106010701 through app.log.202106010705, aged 59 down to 55 minutes,
    // so 0705 is the newest.
    Touch(dir_ / ("app.log.20210601070" + std::to_string(i)), clock_.Wall() - minutes(60 - i));
  }
  Touch(dir_ / "notes.txt", clock_.Wall() - std::chrono::days(30));
  RotateOptions o = Every(60);
  o.rotation_count = 3;
  auto w = Make(o);
  ASSERT_TRUE(w);
  MustWrite(*w, "x\n");
  // The new current file counts toward the 3, so besides it only 0705 and 0704 remain. notes.txt
  // is not part of the pattern and stays.
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"app.log", "app.log.202106010800", "app.log.202106010705",
                                                "app.log.202106010704", "notes.txt"}));
  // Only at a new file: writing on in the same file removes nothing.
  Touch(dir_ / "app.log.202106010600", clock_.Wall() - std::chrono::days(1));
  MustWrite(*w, "y\n");
  EXPECT_TRUE(fs::exists(dir_ / "app.log.202106010600"));
}

TEST_F(RotateTest, SettingsThatCannotBeSetUp) {
  struct Case {
    const char* name;
    std::string output_file;
    int64_t max_age;
    uint64_t rotation_count;
    std::string want;
  };
  const Case cases[] = {
      {"both cleaning rules", "/tmp/x/app.log", 10, 3, "options MaxAge and RotationCount cannot be both set"},
      {"unknown conversion", "/tmp/x/app%q.log", 0, 0,
       R"(invalid strftime pattern: unknown conversion "%q" in "/tmp/x/app%q.log.%Y%m%d%H%M")"},
      {"a lone percent before the suffix", "/tmp/x/app.log%", 0, 0,
       R"(invalid strftime pattern: unknown conversion "%." in "/tmp/x/app.log%.%Y%m%d%H%M")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings go through MakeFileWriter, so errors quote the whole pattern with kPeriodSuffix
    // appended. A trailing '%' therefore becomes "%.", because the suffix starts with '.'.
    config::Log settings;
    settings.Output = "file";
    settings.OutputFile = c.output_file;
    settings.MaxAge = c.max_age;
    settings.RotationCount = c.rotation_count;
    auto w = MakeFileWriter(settings);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().Text(), c.want);
  }
}

TEST(ParsePattern, TakesTheCommonConversions) {
  struct Case {
    const char* name;
    std::string pattern;
    std::string err;  // empty: valid
  };
  // A modifier such as %E is refused even when a valid letter follows it, and a '%' with nothing
  // after it gets its own message.
  const Case cases[] = {
      {"the period suffix", "app.log.%Y%m%d%H%M", ""},
      {"dates and times",
       "%a %A %b %B %c %C %d %D %e %F %g %G %h %I %j %k %l %p %r %R %s %S %T %u %U %V %w %W %x %X %y %z %Z", ""},
      {"escapes", "100%% %n%t", ""},
      {"an unknown letter", "%Q", R"(invalid strftime pattern: unknown conversion "%Q" in "%Q")"},
      {"a modifier", "%Ey", R"(invalid strftime pattern: unknown conversion "%E" in "%Ey")"},
      {"a lone percent at the end", "app%", R"(invalid strftime pattern: "app%" ends in a lone %)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = ParsePattern(c.pattern);
    if (c.err.empty()) {
      EXPECT_TRUE(parts.has_value()) << parts.error().Text();
    } else {
      ASSERT_FALSE(parts.has_value());
      EXPECT_EQ(parts.error().Text(), c.err);
    }
  }
}

TEST_F(RotateTest, ConversionsInTheFileNameAndDirectory) {
  // Conversions in the directory part create the directory "2021". The link keeps the literal
  // name, so it sits in a directory literally called "%Y".
  auto w = Make(Every(60), "%Y/%b-app.log");
  ASSERT_TRUE(w);
  MustWrite(*w, "x\n");
  EXPECT_EQ(ReadFile(dir_ / "2021" / "Jun-app.log.202106010800"), "x\n");
  // The link keeps the literal name and points across directories.
  EXPECT_EQ(LinkTarget("%Y/%b-app.log"), (dir_ / "2021" / "Jun-app.log.202106010800").string());
}

TEST_F(RotateTest, MakesDirectory755AndFile644WhateverTheUmask) {
  // Under umask 077, modes taken from the umask would be 0700 and 0600. Expecting 0755 and 0644
  // shows the writer sets the modes itself. The umask is put back right after the writes.
  const mode_t old = ::umask(077);
  auto w = Make(Every(60), "new/sub/app.log");
  ASSERT_TRUE(w);
  MustWrite(*w, "x\n");
  ::umask(old);
  struct stat st {};
  for (const char* d : {"new", "new/sub"}) {
    SCOPED_TRACE(d);
    ASSERT_EQ(::stat((dir_ / d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  ASSERT_EQ(::stat((dir_ / "new/sub/app.log.202106010800").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Appending: a second writer adds to the file instead of replacing it.
  auto again = Make(Every(60), "new/sub/app.log");
  ASSERT_TRUE(again);
  MustWrite(*again, "y\n");
  // The file is opened for appending, so the second writer's line follows the first one's.
  EXPECT_EQ(ReadFile(dir_ / "new/sub/app.log.202106010800"), "x\ny\n");
}

TEST_F(RotateTest, NoFileToWriteTo) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::string file;
    std::string want;  // after "no file could be obtained to write to: ", with the directory as "$"
  };
  const Case cases[] = {
      {"a directory on the path is a file", [](const fs::path& d) { std::ofstream(d / "block") << "x"; },
       "block/app.log", "failed to create directory $/block: Not a directory"},
      {"a directory below a file", [](const fs::path& d) { std::ofstream(d / "block") << "x"; }, "block/deeper/app.log",
       "failed to create directory $/block/deeper: Not a directory"},
      {"the file name is a directory", [](const fs::path& d) { fs::create_directory(d / "app.log.202106010800"); },
       "app.log", "failed to open file $/app.log.202106010800: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so an obstacle from one case cannot block the
    // next.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    c.prepare(dir_);
    auto w = Make(Every(60), c.file);
    ASSERT_TRUE(w);
    auto r = w->Write("x\n");
    ASSERT_FALSE(r.has_value());
    std::string want = "no file could be obtained to write to: " + c.want;
    // The '$' is replaced with the mkdtemp path, which differs on every run.
    want.replace(want.find('$'), 1, dir_.string());
    EXPECT_EQ(r.error().Text(), want);

    // The logger reports the lost entry on standard error.
    service::logger::Logger l;
    // The writer that failed is handed to a Logger; the expected text shows the logger prefixing
    // the writer's error and printing it on standard error.
    l.SetOutput(w);
    ::testing::internal::CaptureStderr();
    l.Write(service::logger::ErrorLevel, "lost", {});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to write to log, " + want + "\n");
  }
}

TEST_F(RotateTest, UnwritableDirectory) {
  // Root is not bound by the mode bits, so the open would succeed and the expected failure would
  // not come.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::create_directory(dir_ / "ro");
  // Read and search only: the path can be traversed, but no file can be created in it.
  fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  auto w = Make(Every(60), "ro/app.log");
  ASSERT_TRUE(w);
  auto r = w->Write("x\n");
  // Permissions are restored before any assertion, so a failing check cannot keep TearDown from
  // removing the directory.
  fs::permissions(dir_ / "ro", fs::perms::owner_all);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no file could be obtained to write to: failed to open file " +
                                  (dir_ / "ro/app.log.202106010800").string() + ": Permission denied");
}

TEST_F(RotateTest, LinkThatCannotBeReplacedStillWrites) {
  // Whatever stands at the link's name and is no link is kept as it is.
  for (const bool directory : {true, false}) {
    SCOPED_TRACE(directory ? "a directory" : "an old log file");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (directory) {
      fs::create_directory(dir_ / "app.log");
    } else {
      std::ofstream(dir_ / "app.log") << "old entries\n";
    }
    // Standard error is captured across both writes: only the first write switches files, so only
    // it reports the link it could not place.
    auto w = Make(Every(60));
    ASSERT_TRUE(w);
    ::testing::internal::CaptureStderr();
    MustWrite(*w, "kept\n");
    MustWrite(*w, "same file\n");  // no new file: nothing more to report
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "failed to rotate: " + (dir_ / "app.log").string() + " exists and is not a link\n");
    EXPECT_EQ(ReadFile(dir_ / "app.log.202106010800"), "kept\nsame file\n");
    if (!directory) {
      // The existing file at the link's name keeps its old content; nothing was written through
      // it.
      EXPECT_EQ(ReadFile(dir_ / "app.log"), "old entries\n");
    }
    EXPECT_EQ(Names(dir_), (std::set<std::string>{"app.log", "app.log.202106010800"}));
  }
}

TEST_F(RotateTest, ConcurrentWritersLoseNoLine) {
  RotateOptions o = Every(60);
  o.rotation_size = 4096;  // many switches while the threads write
  auto w = Make(o);
  ASSERT_TRUE(w);
  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Write returns a falsy Result on failure. abort stops the whole run at once, rather than
        // leaving the check to the main thread.
        if (!w->Write("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n")) std::abort();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::multiset<std::string> lines;
  for (const auto& name : Names(dir_)) {
    // The link is skipped so the current file's lines are not counted twice.
    if (name == "app.log") continue;
    std::istringstream in(ReadFile(dir_ / name));
    for (std::string l; std::getline(in, l);) lines.insert(l);
  }
  // A multiset keeps duplicates, so a line written twice would show up in this count and in the
  // per-line counts below.
  ASSERT_EQ(lines.size(), size_t{kThreads} * kLines);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      EXPECT_EQ(lines.count("thread " + std::to_string(t) + " line " + std::to_string(i)), 1u);
    }
  }
  // Lines run 16 to 19 bytes, about 148,000 bytes in all. At about 4 KB per file that makes
  // roughly 36 files, so more than 10 shows that switches happened while the threads were writing.
  EXPECT_GT(Names(dir_).size(), 10u);
}

}  // namespace
}  // namespace dravik::service::init::logger
