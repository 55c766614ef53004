// URIFor: the connection URI that NewMongoDB opens its pool on, made from the Mongo settings.
// Stateless; any thread.
#pragma once

#include "service/config/config.h"
#include "service/errors/errors.h"
#include "service/init/mongodb/internal/handles.h"

namespace dravik::service::mongodb::internal {

// The connection URI of the settings: Addr, then always maxPoolSize =
// PoolSize, heartbeatFrequencyMS = HeartbeatInterval s, maxIdleTimeMS =
// MaxConnIdleTime s and serverSelectionTryOnce = false, which override the
// URI's own. Zero means the driver's meaning of zero where it has one:
// PoolSize 0 sets libmongoc's default pool size, 100 (libmongoc itself
// would turn 0 into a pool of one client), and sizes beyond 2^31-1 are
// that; MaxConnIdleTime 0 is "no idle limit" (libmongoc 1.23 stores the
// option but ignores it: the pool applies it); HeartbeatInterval below
// 500 ms, which libmongoc refuses, becomes 500 ms, the shortest interval
// the driver allows. The pool's clients are libmongoc's single-threaded
// ones, which without serverSelectionTryOnce = false would give up server
// selection after one round of checks instead of waiting up to
// serverSelectionTimeoutMS.
Result<UriPtr> URIFor(const config::Mongo& c);

}  // namespace dravik::service::mongodb::internal
