#include "internal/app/model/model.h"

#include <string>
#include <utility>

#include "internal/app/model/operations.h"
#include "service/init/mongodb/translate.h"

namespace dravik::internal::app::model {
namespace {

namespace mongodb = service::mongodb;
using service::errors::Errorf;
using service::errors::WithStack;
using service::json::Object;

constexpr std::string_view kFilter = "filter";
constexpr std::string_view kPlatformKey = "id";
constexpr std::string_view kName = "name";

// A stack added once more on top of the package function's.
Result<void> Restacked(const Result<void>& r) {
  if (!r) return WithStack(r.error());
  return {};
}

Result<Records> Listed(const Result<int64_t>& count, Array&& list) {
  if (!count) return count.error();
  return Records{*count, std::move(list)};
}

// The records whose `key` equals the doc's value for it (translated as the
// platform's queries are: "id" matches the store key).
Result<Array> FindEqual(const Context& ctx, const Collection& coll, std::string_view key, const Value& value) {
  Value query = Object{{std::string(kFilter), Object{{std::string(key), value}}}};
  Array found;
  if (auto r = mongodb::FindFilterOld(ctx, coll, found, query); !r) return r.error();
  return found;
}

// The first record's "id", which must be text.
Result<std::string> FirstID(const Array& found) {
  const Value* id = found.front().Find(kPlatformKey);
  if (id == nullptr || !id->IsString()) return Errorf(kFoundIDNotText);
  return *id->GetString();
}

}  // namespace

Collection Stats::Coll(std::string_view dbName, std::string_view tableName) const {
  return DB->Collection(std::string(dbName), std::string(tableName));
}

Result<void> Stats::CheckID(const Context& ctx, std::string_view dbName, const Value& doc, std::string_view id) const {
  const Value* requested = doc.Find(kPlatformKey);
  if (requested == nullptr) return {};
  auto found = FindEqual(ctx, Coll(dbName), kPlatformKey, *requested);
  if (!found) return found.error();
  if (found->empty()) return {};
  if (!id.empty()) {
    auto first = FirstID(*found);
    if (!first) return first.error();
    if (*first == id) return {};  // the record being edited keeps its own id
  }
  return Errorf(kIDTaken, *requested);
}

Result<void> Stats::CheckName(const Context& ctx, std::string_view dbName, const Value& doc,
                              std::string_view id) const {
  const Value* name = doc.Find(kName);
  if (name == nullptr) return {};
  auto found = FindEqual(ctx, Coll(dbName), kName, *name);
  if (!found) return found.error();
  if (found->empty()) return {};
  if (id.empty()) return Errorf(kNameTaken, *name);
  auto first = FirstID(*found);
  if (!first) return first.error();
  if (*first != id) return Errorf(kNodeNameTaken, *name);
  return {};
}

Result<Records> Stats::Query(const Context& ctx, std::string_view dbName, Value& query) const {
  return QueryAny(ctx, dbName, kReport, query);
}

Result<Records> Stats::QueryAny(const Context& ctx, std::string_view dbName, std::string_view tableName,
                                Value& query) const {
  Array list;
  auto count = model::Query(ctx, Coll(dbName, tableName), list, query);
  return Listed(count, std::move(list));
}

Result<Records> Stats::QueryLimit(const Context& ctx, std::string_view dbName, Value& query) const {
  return QueryLimitAny(ctx, dbName, kReport, query);
}

Result<Records> Stats::QueryLimitAny(const Context& ctx, std::string_view dbName, std::string_view tableName,
                                     Value& query) const {
  Array list;
  auto count = model::QueryLimit(ctx, Coll(dbName, tableName), list, query);
  return Listed(count, std::move(list));
}

Result<Value> Stats::Get(const Context& ctx, std::string_view dbName, std::string_view id) const {
  return GetAny(ctx, dbName, kReport, id);
}

Result<Value> Stats::GetAny(const Context& ctx, std::string_view dbName, std::string_view tableName,
                            std::string_view id) const {
  Value doc = Object{};
  if (auto r = model::Get(ctx, Coll(dbName, tableName), id, doc); !r) return r.error();
  return doc;
}

Result<Records> Stats::FindPipeline(const Context& ctx, std::string_view dbName, const Array& pipeline) const {
  return FindPipelineAny(ctx, dbName, kReport, pipeline);
}

Result<Records> Stats::FindPipelineAny(const Context& ctx, std::string_view dbName, std::string_view tableName,
                                       const Array& pipeline) const {
  Array list;
  auto count = model::FindPipeline(ctx, Coll(dbName, tableName), list, pipeline);
  return Listed(count, std::move(list));
}

Result<Handlers> Stats::FindPipelineHandler(const Context& ctx, std::string_view dbName, std::string_view tableName,
                                            const Array& pipeline) const {
  Handlers out;
  auto count = FindPipelineStruct(ctx, Coll(dbName, tableName), out.List, pipeline);
  if (!count) return count.error();
  out.Count = *count;
  return out;
}

Result<void> Stats::UpdateMany(const Context& ctx, std::string_view dbName, std::string_view tableName,
                               const Value& query, const Value& doc) const {
  return model::UpdateMany(ctx, Coll(dbName, tableName), query, doc);
}

Result<void> Stats::UpdateManyWithOption(const Context& ctx, std::string_view dbName, std::string_view tableName,
                                         const Value& query, const Value& doc,
                                         const mongodb::UpdateOptions& opts) const {
  return model::UpdateManyWithOption(ctx, Coll(dbName, tableName), query, doc, opts);
}

Result<mongodb::InsertManyResult> Stats::SaveManyWithoutConvert(const Context& ctx, std::string_view dbName,
                                                                std::string_view tableName, const Array& docs) const {
  return mongodb::InsertMany(ctx, Coll(dbName, tableName), docs);
}

Result<void> Stats::Create(const Context& ctx, std::string_view dbName, Value& doc) const {
  return Restacked(model::Create(ctx, Coll(dbName), doc));
}

Result<void> Stats::CreateAny(const Context& ctx, std::string_view dbName, std::string_view tableName,
                              Value& doc) const {
  return Restacked(model::Create(ctx, Coll(dbName, tableName), doc));
}

Result<void> Stats::Update(const Context& ctx, std::string_view dbName, std::string_view id, const Value& doc) const {
  return Restacked(model::Update(ctx, Coll(dbName), id, doc));
}

Result<void> Stats::UpdateAny(const Context& ctx, std::string_view dbName, std::string_view tableName,
                              std::string_view id, const Value& doc) const {
  return Restacked(model::Update(ctx, Coll(dbName, tableName), id, doc));
}

Result<void> Stats::UpdateAllAny(const Context& ctx, std::string_view dbName, std::string_view tableName,
                                 const Value& doc) const {
  return Restacked(model::UpdateAll(ctx, Coll(dbName, tableName), doc));
}

Result<void> Stats::Replace(const Context& ctx, std::string_view dbName, std::string_view id, const Value& doc) const {
  return Restacked(model::Replace(ctx, Coll(dbName), id, doc));
}

Result<void> Stats::ReplaceAny(const Context& ctx, std::string_view dbName, std::string_view tableName,
                               std::string_view id, const Value& doc) const {
  return Restacked(model::Replace(ctx, Coll(dbName, tableName), id, doc));
}

Result<void> Stats::Delete(const Context& ctx, std::string_view dbName, std::string_view id) const {
  return Restacked(model::Delete(ctx, Coll(dbName), id));
}

Result<void> Stats::DeleteAny(const Context& ctx, std::string_view dbName, std::string_view tableName,
                              std::string_view id) const {
  return Restacked(model::Delete(ctx, Coll(dbName, tableName), id));
}

Result<void> Stats::DeleteMany(const Context& ctx, std::string_view dbName, const Value& condition) const {
  return Restacked(model::DeleteMany(ctx, Coll(dbName), condition));
}

Result<int64_t> Stats::FindCount(const Context& ctx, const Collection& coll, const Array& pipeline) const {
  auto count = model::FindCount(ctx, coll, pipeline);
  if (!count) return WithStack(count.error());
  return count;
}

}  // namespace dravik::internal::app::model
