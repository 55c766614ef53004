/*
 * Reads one platform record through a Redis hash cache with MongoDB behind it. GetByDB returns a
 * hit as stored. On a miss it reads the document, or keeps an empty map when there is none, writes
 * it back through Update and returns its JSON. Update queues the lock field and the record in one
 * transaction.
 */
#include "service/init/cache/cache.h"

#include "service/init/mongodb/error.h"
#include "service/init/mongodb/operations.h"

namespace dravik::service::cache {
namespace {

std::string RecordKey(std::string_view project, std::string_view table) { return Sprintf("%s/%s", project, table); }

}  // namespace

Result<std::string> GetByDB(const Context& ctx, redisdb::Client& cli, const mongodb::Client& db,
                            std::string_view project, std::string_view table, std::string_view id) {
  auto cached = cli.HGet(ctx, RecordKey(project, table), id);
  if (cached) return std::move(*cached);
  // Only a missing field falls through to MongoDB; any other Redis error is returned.
  if (!cached.error().Is(redisdb::Nil())) return cached.error();

  Value record = json::Object();
  auto found = mongodb::FindByID(ctx, db.Collection(std::string(project), std::string(table)), record, id);
  // A missing document leaves record as the empty object, and that "{}" is cached too.
  if (!found && !found.error().Is(mongodb::ErrNoDocuments())) return found.error();
  auto text = json::Marshal(record);
  if (!text) return text.error();
  if (auto r = Update(ctx, cli, project, table, id, record); !r)
    return errors::Errorf("更新缓存数据错误, %v", r.error());
  return std::move(*text);
}

Result<void> Update(const Context& ctx, redisdb::Client& cli, std::string_view project, std::string_view table,
                    std::string_view id, const Value& data) {
  auto text = json::Marshal(data);
  if (!text) return errors::Errorf("序列化数据错误, %v", text.error());
  auto tx = cli.TxPipeline();
  // The queued commands report their own failures only once the transaction has run.
  tx->HSetNX(Sprintf("%s/%s/lock", project, table), id, int64_t{0});
  tx->HMSet(RecordKey(project, table), {{std::string(id), redisdb::Arg(*text)}});
  if (auto r = tx->Exec(ctx); !r) return errors::Errorf("提交更新缓存数据事务错误, %v", r.error());
  return {};
}

}  // namespace dravik::service::cache
