// Worksheet definitions (records of the project's "table" collection) read
// through the record cache. Stateless; any thread.
#pragma once

#include "service/init/cache/cache.h"

namespace dravik::service::cache::table {

inline constexpr std::string_view kTable = "table";

template <class T>
Result<void> Get(const Context& ctx, redisdb::Client& cli, const mongodb::Client& db, std::string_view project,
                 std::string_view id, T& result) {
  return cache::Get(ctx, cli, db, project, kTable, id, result);
}

}  // namespace dravik::service::cache::table
