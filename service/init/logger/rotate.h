// RotatingFileWriter: the logger's file output, a file per period of the
// local wall clock (and per size generation) with a link to the current one.
// The writer owns its open file; every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/logger/format.h"
#include "service/logger/writer.h"
#include "service/util/clock/clock.h"
#include "service/util/fd/unique_fd.h"
#include "service/util/sync/mutex.h"

namespace dravik::service::init::logger {

inline constexpr std::string_view kBothCleaningRules = "options MaxAge and RotationCount cannot be both set";
inline constexpr std::string_view kInvalidPattern = "invalid strftime pattern";
inline constexpr std::string_view kNoFile = "no file could be obtained to write to";
inline constexpr std::string_view kCreateDirFailed = "failed to create directory";
inline constexpr std::string_view kOpenFailed = "failed to open file";
inline constexpr std::string_view kRotateFailed = "failed to rotate";

// What the name pattern appends to OutputFile: the start of the period.
inline constexpr std::string_view kPeriodSuffix = ".%Y%m%d%H%M";

struct RotateOptions {
  // The link to the current file; with kPeriodSuffix appended, the name
  // pattern, so it may hold conversions of its own (see ParsePattern).
  std::string output_file;
  // Length of a period on the local wall clock; 0 or less: one minute.
  std::chrono::minutes rotation_time{0};
  // Bytes after which the period goes on in "<name>.1", "<name>.2", ...;
  // 0 or less: no size limit.
  int64_t rotation_size = 0;
  // Files of the pattern older than this are removed at each new file; less
  // than 0 counts as 0; 0 together with rotation_count 0 means 7 days.
  std::chrono::minutes max_age{0};
  // When above 0, only the newest this many files of the pattern remain.
  // Excludes max_age above 0.
  uint64_t rotation_count = 0;
  // Where the current instant comes from (the wall reading). Not owned: it
  // must outlive the writer.
  std::reference_wrapper<const clock::Clock> clock = clock::RealClock();
};

// One piece of a name pattern: literal text, or a strftime conversion letter.
struct PatternPart {
  bool conversion = false;
  std::string text;  // the literal, or the one letter after '%'
};

// Splits a strftime pattern. The conversions taken are %a %A %b %B %c %C %d
// %D %e %F %g %G %h %H %I %j %k %l %m %M %n %p %r %R %s %S %t %T %u %U %V %w
// %W %x %X %y %Y %z %Z and %% (a literal '%'); any other letter, or a '%' at
// the end, is an error "invalid strftime pattern: <cause>".
Result<std::vector<PatternPart>> ParsePattern(std::string_view pattern);

class RotatingFileWriter final : public service::logger::Writer {
 public:
  // Checks the options and the pattern; opens no file until the first Write.
  static Result<std::shared_ptr<RotatingFileWriter>> New(RotateOptions options);
  ~RotatingFileWriter() override;

  // Appends `line` to the file of the current period, switching files first
  // when the period changed or the size limit was reached.
  Result<void> Write(std::string_view line) override DRAVIK_EXCLUDES(mu_);

  // The file name of the period that holds `t` (generation 0).
  std::string PeriodName(std::chrono::system_clock::time_point t) const;

 private:
  RotatingFileWriter(RotateOptions options, std::vector<PatternPart> pattern, std::chrono::minutes max_age);

  // Minutes on the local wall clock since 1970-01-01 00:00 at which the
  // period holding `t` starts.
  int64_t PeriodStart(std::chrono::system_clock::time_point t) const;
  // The file name of the period starting at wall minute `period`.
  std::string NameOf(int64_t period) const;
  // Opens the first generation of `period` below the size limit; on success
  // the writer has switched to it.
  Result<void> OpenPeriod(int64_t period, int generation) DRAVIK_REQUIRES(mu_);
  // The link and the cleaning after a switch; failures go to standard error.
  void AfterSwitch(std::chrono::system_clock::time_point now) DRAVIK_REQUIRES(mu_);
  // Appends to the current file and keeps its size up to date.
  Result<void> WriteCurrent(std::string_view line) DRAVIK_REQUIRES(mu_);

  const RotateOptions options_;
  const std::vector<PatternPart> pattern_;
  const std::chrono::minutes max_age_;  // 0: no age rule

  sync::Mutex mu_;
  fd::UniqueFd fd_ DRAVIK_GUARDED_BY(mu_);
  std::string path_ DRAVIK_GUARDED_BY(mu_);    // of fd_
  int64_t period_ DRAVIK_GUARDED_BY(mu_) = 0;  // start of fd_'s period
  int generation_ DRAVIK_GUARDED_BY(mu_) = 0;  // of fd_
  int64_t size_ DRAVIK_GUARDED_BY(mu_) = 0;    // bytes in fd_'s file
};

}  // namespace dravik::service::init::logger
