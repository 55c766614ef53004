// The store handle Stats (the three store clients of the statistics service)
// and its record operations on the "report" collection or a named one. Built
// once by the wiring and only read afterwards, from any thread; it refers to
// the clients, which the wiring owns.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/cache/entity/entity.h"
#include "service/init/mongodb/client.h"
#include "service/init/mongodb/operations.h"
#include "service/init/redisdb/client.h"
#include "service/init/zeebe/client.h"
#include "service/util/json/value.h"

namespace dravik::internal::app::model {

using service::Context;
using service::Result;
using service::Value;
using service::json::Array;

inline constexpr std::string_view kReport = "report";
inline constexpr std::string_view kIDTaken = "编号%s已被占用";
inline constexpr std::string_view kNameTaken = "名称%s已被占用";
inline constexpr std::string_view kNodeNameTaken = "统计处理节点名称%s已被占用";
inline constexpr std::string_view kFoundIDNotText = "查询到相关统计处理节点.id格式类型不正确";

// What the list-returning operations give back.
struct Records {
  int64_t Count = 0;
  Array List;
};

struct Handlers {
  int64_t Count = 0;  // always 0
  std::vector<service::cache::entity::EventHandlerMongo> List;
};

// Query documents and docs handed to these operations are changed in place
// and belong to one call. Errors carry a stack (see each group below).
struct Stats {
  std::shared_ptr<service::mongodb::Client> DB;
  std::shared_ptr<service::redisdb::Client> RedisDB;
  std::shared_ptr<service::zeebe::Client> ZBClient;

  // Is the doc's "id" free (`id`: the record being edited, empty on create)?
  // Query errors come back unchanged.
  Result<void> CheckID(const Context& ctx, std::string_view dbName, const Value& doc, std::string_view id) const;
  // Is the doc's "name" free?
  Result<void> CheckName(const Context& ctx, std::string_view dbName, const Value& doc, std::string_view id) const;

  // These return the package function's error as it is.
  Result<Records> Query(const Context& ctx, std::string_view dbName, Value& query) const;
  Result<Records> QueryAny(const Context& ctx, std::string_view dbName, std::string_view tableName, Value& query) const;
  Result<Records> QueryLimit(const Context& ctx, std::string_view dbName, Value& query) const;
  Result<Records> QueryLimitAny(const Context& ctx, std::string_view dbName, std::string_view tableName,
                                Value& query) const;
  Result<Value> Get(const Context& ctx, std::string_view dbName, std::string_view id) const;
  Result<Value> GetAny(const Context& ctx, std::string_view dbName, std::string_view tableName,
                       std::string_view id) const;
  Result<Records> FindPipeline(const Context& ctx, std::string_view dbName, const Array& pipeline) const;
  Result<Records> FindPipelineAny(const Context& ctx, std::string_view dbName, std::string_view tableName,
                                  const Array& pipeline) const;
  Result<Handlers> FindPipelineHandler(const Context& ctx, std::string_view dbName, std::string_view tableName,
                                       const Array& pipeline) const;
  Result<void> UpdateMany(const Context& ctx, std::string_view dbName, std::string_view tableName, const Value& query,
                          const Value& doc) const;
  Result<void> UpdateManyWithOption(const Context& ctx, std::string_view dbName, std::string_view tableName,
                                    const Value& query, const Value& doc,
                                    const service::mongodb::UpdateOptions& opts) const;
  // The client's error, without a stack; no key conversion.
  Result<service::mongodb::InsertManyResult> SaveManyWithoutConvert(const Context& ctx, std::string_view dbName,
                                                                    std::string_view tableName,
                                                                    const Array& docs) const;

  // These add a stack once more to the package function's error.
  Result<void> Create(const Context& ctx, std::string_view dbName, Value& doc) const;
  Result<void> CreateAny(const Context& ctx, std::string_view dbName, std::string_view tableName, Value& doc) const;
  Result<void> Update(const Context& ctx, std::string_view dbName, std::string_view id, const Value& doc) const;
  Result<void> UpdateAny(const Context& ctx, std::string_view dbName, std::string_view tableName, std::string_view id,
                         const Value& doc) const;
  Result<void> UpdateAllAny(const Context& ctx, std::string_view dbName, std::string_view tableName,
                            const Value& doc) const;
  Result<void> Replace(const Context& ctx, std::string_view dbName, std::string_view id, const Value& doc) const;
  Result<void> ReplaceAny(const Context& ctx, std::string_view dbName, std::string_view tableName, std::string_view id,
                          const Value& doc) const;
  Result<void> Delete(const Context& ctx, std::string_view dbName, std::string_view id) const;
  Result<void> DeleteAny(const Context& ctx, std::string_view dbName, std::string_view tableName,
                         std::string_view id) const;
  Result<void> DeleteMany(const Context& ctx, std::string_view dbName, const Value& condition) const;
  Result<int64_t> FindCount(const Context& ctx, const service::mongodb::Collection& coll, const Array& pipeline) const;

 private:
  service::mongodb::Collection Coll(std::string_view dbName, std::string_view tableName = kReport) const;
};

}  // namespace dravik::internal::app::model
