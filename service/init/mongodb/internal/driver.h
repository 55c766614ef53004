// Process-wide driver set-up and the per-call options that carry a
// context's deadline. InitDriver may be called from any thread, any number
// of times; the first call does the work.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dravik::service::mongodb::internal {

// mongoc_init once, and the log handler that sends the driver's messages to
// the process's logger (error and critical at error level, warning at
// warning level, everything else at debug level), so that the driver never
// writes to the terminal itself. mongoc_cleanup is never called: the
// driver's globals live until the process ends, and cleaning them up while
// another thread may still hold a pool is unsafe; the system reclaims them.
void InitDriver();

// The driver's log handler (public for tests).
void LogHandler(mongoc_log_level_t level, const char* domain, const char* message, void* user_data);

// The context's error when it is done; otherwise appends "maxTimeMS" with
// the time left (rounded up to whole milliseconds) when it has a deadline.
// The server then ends the operation when the time is up; the client side
// waits are bounded by the pool's serverSelectionTimeoutMS and
// socketTimeoutMS (libmongoc 1.23 has no per-call client time-out).
Result<void> AppendDeadline(const Context& ctx, bson_t& opts);

}  // namespace dravik::service::mongodb::internal
