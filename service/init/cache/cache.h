// The record cache: one platform record read by id from the Redis hash
// "<project>/<table>", with MongoDB (database <project>, collection <table>)
// behind it, and written back into the cache with a lock field in
// "<project>/<table>/lock". Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/mongodb/client.h"
#include "service/init/redisdb/client.h"
#include "service/util/json/json.h"

namespace dravik::service::cache {

// The record's cached JSON text, read from MongoDB and cached on a miss
// ("{}" for a record MongoDB does not have).
Result<std::string> GetByDB(const Context& ctx, redisdb::Client& cli, const mongodb::Client& db,
                            std::string_view project, std::string_view table, std::string_view id);

// Stores the JSON of `data` as the record's cached form.
Result<void> Update(const Context& ctx, redisdb::Client& cli, std::string_view project, std::string_view table,
                    std::string_view id, const Value& data);

// GetByDB, decoded into `result` (a Value or a record).
template <class T>
Result<void> Get(const Context& ctx, redisdb::Client& cli, const mongodb::Client& db, std::string_view project,
                 std::string_view table, std::string_view id, T& result) {
  auto text = GetByDB(ctx, cli, db, project, table, id);
  if (!text) return text.error();
  return json::Unmarshal(*text, result);
}

}  // namespace dravik::service::cache
