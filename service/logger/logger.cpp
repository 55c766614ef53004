#include "service/logger/logger.h"

#include <unistd.h>

#include "service/util/strings/strings.h"

namespace dravik::service::logger {
namespace {

constexpr std::string_view kJSONFormat = "json";
constexpr std::string_view kWriteFailed = "Failed to write to log, %v\n";
constexpr std::string_view kFormatFailed = "Failed to obtain reader, %v\n";

constexpr std::string_view kVersionField = "version";
constexpr std::string_view kTraceIDField = "trace_id";
constexpr std::string_view kUserIDField = "user_id";
constexpr std::string_view kTagField = "tag";
constexpr std::string_view kStackField = "stack";

// The context keys: each its own empty type, and the address of its one
// object is the key, so no other package can name or forge it.
struct TraceIDKey {};
struct UserIDKey {};
struct TagKey {};
struct StackKey {};
const TraceIDKey traceIDKey;
const UserIDKey userIDKey;
const TagKey tagKey;
const StackKey stackKey;

// The line goes to standard error directly, not through the logger's output,
// which may be what failed. Nothing is left to report a failure here to.
void ReportFailure(std::string_view format, const Error& cause) { (void)Stderr()->Write(Sprintf(format, cause)); }

std::string TextFrom(const Context& ctx, const void* key) {
  const std::string* s = ctx.ValueAs<std::string>(key);
  return s ? *s : std::string();
}

struct VersionCell {
  sync::Mutex mu;
  std::string text DRAVIK_GUARDED_BY(mu);
};

// Leaked on purpose, like the logger: entries may be written during exit.
VersionCell& TheVersion() {
  static auto* v = new VersionCell;
  return *v;
}

}  // namespace

void ExitFatal() { _exit(1); }

Logger::Logger() : out_(Stderr()), clock_(&clock::RealClock()) {}

void Logger::SetFormatter(std::string_view format) {
  sync::MutexLock lock(mu_);
  json_ = format == kJSONFormat;
}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  sync::MutexLock lock(mu_);
  out_ = out ? std::move(out) : Stderr();
}

void Logger::SetClock(const clock::Clock& clock) {
  sync::MutexLock lock(mu_);
  clock_ = &clock;
}

void Logger::Write(Level level, std::string_view msg, const Fields& fields) {
  // Error lines carry error texts, which may hold whole records, script
  // results or a reply's bytes; they get the same fitting as a job's fail
  // message, so the two read alike. Before the lock, so a long text holds up
  // no other thread.
  std::optional<std::string> fit;
  if (level <= ErrorLevel && (fit = strings::FitText(msg, errors::kMaxTextSize))) msg = *fit;
  sync::MutexLock lock(mu_);
  // The time is read under the lock, so times rise in the order of the lines.
  const Line line{clock_->Wall(), level, msg, &fields};
  Result<std::string> text = json_ ? JSONLine(line) : Result<std::string>(TextLine(line));
  if (!text) return ReportFailure(kFormatFailed, text.error());
  if (auto r = out_->Write(*text); !r) ReportFailure(kWriteFailed, r.error());
}

Logger& StandardLogger() {
  static auto* l = new Logger;
  return *l;
}

void SetLevel(Level level) { StandardLogger().SetLevel(level); }
void SetFormatter(std::string_view format) { StandardLogger().SetFormatter(format); }
void SetOutput(std::shared_ptr<Writer> out) { StandardLogger().SetOutput(std::move(out)); }

void SetVersion(std::string version) {
  auto& v = TheVersion();
  sync::MutexLock lock(v.mu);
  v.text = std::move(version);
}

std::string Version() {
  auto& v = TheVersion();
  sync::MutexLock lock(v.mu);
  return v.text;
}

Context NewTagContext(const Context& ctx, std::string tag) { return ctx.WithValue(&tagKey, std::move(tag)); }
Context NewTraceIDContext(const Context& ctx, std::string trace_id) {
  return ctx.WithValue(&traceIDKey, std::move(trace_id));
}
Context NewUserIDContext(const Context& ctx, std::string user_id) {
  return ctx.WithValue(&userIDKey, std::move(user_id));
}
Context NewStackContext(const Context& ctx, Error err) { return ctx.WithValue(&stackKey, std::move(err)); }

std::string FromTraceIDContext(const Context& ctx) { return TextFrom(ctx, &traceIDKey); }
std::string FromUserIDContext(const Context& ctx) { return TextFrom(ctx, &userIDKey); }
std::string FromTagContext(const Context& ctx) { return TextFrom(ctx, &tagKey); }

std::optional<Error> FromStackContext(const Context& ctx) {
  const Error* e = ctx.ValueAs<Error>(&stackKey);
  if (!e) return std::nullopt;
  return *e;
}

Entry Entry::WithField(std::string key, std::string value) const {
  Entry e = *this;
  AddField(e.fields_, std::move(key), std::move(value));
  return e;
}

Entry Entry::WithField(std::string key, const Error& err) const { return WithField(std::move(key), err.Text()); }

Entry WithContext(const Context& ctx) {
  Fields fields;
  AddField(fields, std::string(kVersionField), Version());
  const auto add_text = [&](std::string_view key, std::string value) {
    if (!value.empty()) AddField(fields, std::string(key), std::move(value));
  };
  add_text(kTraceIDField, FromTraceIDContext(ctx));
  add_text(kUserIDField, FromUserIDContext(ctx));
  add_text(kTagField, FromTagContext(ctx));
  if (const auto err = FromStackContext(ctx)) AddField(fields, std::string(kStackField), err->Verbose());
  return Entry(StandardLogger(), ctx, std::move(fields));
}

}  // namespace dravik::service::logger
