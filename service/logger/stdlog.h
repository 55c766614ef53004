// The plain line logger on standard error: "2006/01/02 15:04:05 message",
// without levels or fields, for diagnostic lines and fatal configuration
// errors. One lock per line; any thread may call it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "service/logger/format.h"
#include "service/logger/logger.h"
#include "service/logger/writer.h"
#include "service/util/clock/clock.h"
#include "service/util/sprintf/sprintf.h"
#include "service/util/sync/mutex.h"

namespace dravik::service::logger {

// The local date and time of `t`, a blank and `msg`, with a line feed added
// unless `msg` already ends in one.
std::string StdLine(std::chrono::system_clock::time_point t, std::string_view msg);

class StdLogger {
 public:
  // Lines take their time from `clock`'s wall reading; it must outlive the logger.
  StdLogger(std::shared_ptr<Writer> out, const clock::Clock& clock) : out_(std::move(out)), clock_(clock) {}

  // Writes one line; a failed write is dropped, as nothing is left to tell.
  void Output(std::string_view msg);

  template <class... Args>
  void Printf(std::string_view format, const Args&... args) {
    Output(Sprintf(format, args...));
  }

 private:
  sync::Mutex mu_;
  std::shared_ptr<Writer> out_ DRAVIK_GUARDED_BY(mu_);  // and its writer: one line at a time
  const clock::Clock& clock_;
};

// The process-wide plain logger: standard error, the system clock.
StdLogger& StdLog();

template <class... Args>
void StdPrintf(std::string_view format, const Args&... args) {
  StdLog().Printf(format, args...);
}

// Writes the line, then ends the process with status 1.
template <class... Args>
[[noreturn]] void StdFatalf(std::string_view format, const Args&... args) {
  StdLog().Printf(format, args...);
  ExitFatal();
}

}  // namespace dravik::service::logger
