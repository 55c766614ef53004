// The process-wide leveled logger: the formatted calls Debugf, Warnf, Errorf
// and Fatalf, the program version that context entries carry, the values a
// request context carries into an entry, and the logger's level, format and
// output. Every function may be called from any thread; level, format and
// output are meant to be set during start-up, before workers start.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/logger/format.h"
#include "service/logger/writer.h"
#include "service/util/clock/clock.h"
#include "service/util/sprintf/sprintf.h"
#include "service/util/sync/mutex.h"

namespace dravik::service::logger {

// Ends the process with status 1 at once: no exit handlers or static
// destructors run, so no other thread's state is torn down under it.
[[noreturn]] void ExitFatal();

// A leveled logger. Formatting and writing of one entry happen under its one
// lock, so lines from different threads never interleave; the level is read
// without the lock.
class Logger {
 public:
  // Level info, text lines, standard error, the system clock.
  Logger();

  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool IsLevelEnabled(Level level) const { return level <= GetLevel(); }
  // Exactly "json" selects JSON lines; every other text, text lines.
  void SetFormatter(std::string_view format);
  // A null writer selects standard error.
  void SetOutput(std::shared_ptr<Writer> out);
  // Where entry times come from (the wall reading); RealClock() restores the
  // system clock. Not owned: `clock` must outlive its use, until the next SetClock.
  void SetClock(const clock::Clock& clock);

  // Writes an entry at `level` when the level is enabled; otherwise nothing
  // is formatted and no time is read.
  template <class... Args>
  void Logf(Level level, const Fields& fields, std::string_view format, const Args&... args) {
    if (!IsLevelEnabled(level)) return;
    Write(level, Sprintf(format, args...), fields);
  }

  // Times, formats and writes one entry, whatever the level. The message of
  // an entry at error level or above is made valid UTF-8 and cut to
  // errors::kMaxTextSize (strings::FitText); lower levels keep it byte for byte
  // (both line formats escape what is not UTF-8). A line that cannot be
  // formatted or written is lost and reported on standard error.
  void Write(Level level, std::string_view msg, const Fields& fields);

 private:
  std::atomic<Level> level_{InfoLevel};
  sync::Mutex mu_;
  bool json_ DRAVIK_GUARDED_BY(mu_) = false;
  std::shared_ptr<Writer> out_ DRAVIK_GUARDED_BY(mu_);
  const clock::Clock* clock_ DRAVIK_GUARDED_BY(mu_);
};

// The process-wide logger. Never destroyed, so it serves until the process ends.
Logger& StandardLogger();

void SetLevel(Level level);
void SetFormatter(std::string_view format);
void SetOutput(std::shared_ptr<Writer> out);

// The program version that context entries carry; empty until set.
void SetVersion(std::string version);
std::string Version();

// One entry each, without fields, through the process-wide logger.
template <class... Args>
void Debugf(std::string_view format, const Args&... args) {
  StandardLogger().Logf(DebugLevel, {}, format, args...);
}
template <class... Args>
void Warnf(std::string_view format, const Args&... args) {
  StandardLogger().Logf(WarnLevel, {}, format, args...);
}
template <class... Args>
void Errorf(std::string_view format, const Args&... args) {
  StandardLogger().Logf(ErrorLevel, {}, format, args...);
}
// Ends the process with status 1 after the entry, also when its level is off.
template <class... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  StandardLogger().Logf(FatalLevel, {}, format, args...);
  ExitFatal();
}

// Request context values ----------------------------------------------------

// A context that carries `tag`.
Context NewTagContext(const Context& ctx, std::string tag);
Context NewTraceIDContext(const Context& ctx, std::string trace_id);
Context NewUserIDContext(const Context& ctx, std::string user_id);
// A context that carries `err`; context entries show it as "stack".
Context NewStackContext(const Context& ctx, Error err);

// The text stored under the key, or empty when absent or not a text.
std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
// The error stored under its key, or none when absent or not an error.
std::optional<Error> FromStackContext(const Context& ctx);

// Entry builder ---------------------------------------------------------------

// Fields bound to a context, written through a logger at a chosen level.
// A plain value; copies share the logger.
class Entry {
 public:
  Entry(Logger& logger, Context ctx, Fields fields)
      : logger_(&logger), ctx_(std::move(ctx)), fields_(std::move(fields)) {}

  const Context& context() const { return ctx_; }
  const Fields& fields() const { return fields_; }

  // A copy with one more field; an error is written as its text.
  Entry WithField(std::string key, std::string value) const;
  Entry WithField(std::string key, const Error& err) const;

  template <class... Args>
  void Logf(Level level, std::string_view format, const Args&... args) const {
    logger_->Logf(level, fields_, format, args...);
  }
  template <class... Args>
  void Tracef(std::string_view format, const Args&... args) const {
    Logf(TraceLevel, format, args...);
  }
  template <class... Args>
  void Debugf(std::string_view format, const Args&... args) const {
    Logf(DebugLevel, format, args...);
  }
  template <class... Args>
  void Infof(std::string_view format, const Args&... args) const {
    Logf(InfoLevel, format, args...);
  }
  template <class... Args>
  void Warnf(std::string_view format, const Args&... args) const {
    Logf(WarnLevel, format, args...);
  }
  template <class... Args>
  void Errorf(std::string_view format, const Args&... args) const {
    Logf(ErrorLevel, format, args...);
  }
  template <class... Args>
  [[noreturn]] void Fatalf(std::string_view format, const Args&... args) const {
    Logf(FatalLevel, format, args...);
    ExitFatal();
  }

 private:
  Logger* logger_;
  Context ctx_;
  Fields fields_;
};

// An entry builder of the process-wide logger for `ctx` (none: the
// background context), with the fields "version" (always, also empty) and
// "trace_id", "user_id", "tag" when not empty, and "stack" (the error's "%+v"
// form) when the context carries an error.
Entry WithContext(const Context& ctx = Context::Background());

}  // namespace dravik::service::logger
