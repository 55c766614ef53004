/*
 * Connects libmongoc to the process: a one-time init that routes the driver's log to the logger,
 * and a helper that turns a context's deadline into a per-call maxTimeMS.
 */
#include "service/init/mongodb/internal/driver.h"

#include <chrono>
#include <mutex>

#include "service/logger/logger.h"

namespace dravik::service::mongodb::internal {
namespace {

constexpr std::string_view kDriverLog = "mongoc %s: %s";

}  // namespace

void LogHandler(mongoc_log_level_t level, const char* domain, const char* message, void* /*user_data*/) {
  // A null domain or message becomes an empty string, so the format never receives a null pointer.
  const char* d = domain != nullptr ? domain : "";
  const char* m = message != nullptr ? message : "";
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL: logger::Errorf(kDriverLog, d, m); break;
    case MONGOC_LOG_LEVEL_WARNING: logger::Warnf(kDriverLog, d, m); break;
    default: logger::Debugf(kDriverLog, d, m); break;
  }
}

void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The handler first, so that even mongoc_init's messages come to us.
    mongoc_log_set_handler(LogHandler, nullptr);
    mongoc_init();
  });
}

Result<void> AppendDeadline(const Context& ctx, bson_t& opts) {
  if (auto err = ctx.Err()) return *err;
  const auto deadline = ctx.Deadline();
  if (!deadline) return {};
  // For example, 1.2 ms left rounds up to 2; a remainder at or below 0 becomes 1, so a bound is
  // always sent.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
  BSON_APPEND_INT64(&opts, "maxTimeMS", left > 0 ? left : 1);
  return {};
}

}  // namespace dravik::service::mongodb::internal
