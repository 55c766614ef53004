/*
 * Implements the model's package functions, each a thin forward to the service::mongodb function
 * of the same role. Counted and Done attach a stack to a failing result, and Counted passes a
 * successful count through unchanged. Create is the only function that changes its input before
 * the call: it gives a keyless object doc a generated key. StoreToRecord renames the top-level
 * store key so that FindPipelineStruct can decode aggregation results into record types.
 */
#include "internal/app/model/operations.h"

#include <utility>

#include "service/init/mongodb/translate.h"

namespace dravik::internal::app::model {
namespace {

namespace mongodb = service::mongodb;
using service::errors::WithStack;
using service::json::Object;

// The key the store uses.
constexpr std::string_view kStoreKey = "_id";
// The key records use for the same value.
constexpr std::string_view kPlatformKey = "id";

// The count on success, the error with a stack otherwise.
Result<int64_t> Counted(const Result<int64_t>& r) {
  if (!r) return WithStack(r.error());
  return *r;
}

// Nothing on success, the error with a stack otherwise.
template <class T>
Result<void> Done(const Result<T>& r) {
  if (!r) return WithStack(r.error());
  return {};
}

}  // namespace

// Converts one document. A non-object value is returned unchanged. For {"_id":"a","id":"x","n":1}
// the result is {"id":"a","n":1}: "_id" becomes "id", the member already named "id" is dropped,
// and nested values are copied as they are.
Value internal::StoreToRecord(const Value& doc) {
  const Object* o = doc.GetObject();
  if (o == nullptr) return doc;
  Object out;
  // A member "id" beside the store key names no field of a record.
  for (const auto& m : *o) {
    if (m.key == kStoreKey) {
      out.Set(kPlatformKey, m.value);
    } else if (m.key != kPlatformKey) {
      out.Set(m.key, m.value);
    }
  }
  return out;
}

// The count returned is result's size after the read, not a count reported by the store.
Result<int64_t> FindPipeline(const Context& ctx, const Collection& coll, Array& result, const Array& pipeline) {
  if (auto r = mongodb::FindPipeline(ctx, coll, result, pipeline); !r) return WithStack(r.error());
  return static_cast<int64_t>(result.size());
}

Result<int64_t> FindCount(const Context& ctx, const Collection& coll, const Array& pipeline) {
  return Counted(mongodb::FindCount(ctx, coll, pipeline));
}

Result<int64_t> Query(const Context& ctx, const Collection& coll, Array& result, Value& query) {
  return Counted(mongodb::FindFilterOld(ctx, coll, result, query));
}

Result<int64_t> QueryLimit(const Context& ctx, const Collection& coll, Array& result, Value& query) {
  return Counted(mongodb::FindFilterLimitOld(ctx, coll, result, query));
}

Result<void> Get(const Context& ctx, const Collection& coll, std::string_view id, Value& result) {
  return Done(mongodb::FindByID(ctx, coll, result, id));
}

Result<void> Create(const Context& ctx, const Collection& coll, Value& doc) {
  // A doc that is not an object, or that already has "_id", is saved as it is. The generated key
  // goes to the front of the members and stays in the caller's doc, so the caller can read the new
  // key after the call.
  if (Object* o = doc.GetObject(); o != nullptr && !o->Contains(kStoreKey)) {
    auto& ms = o->members();
    ms.insert(ms.begin(), service::json::Member{std::string(kStoreKey), service::json::ObjectId::Generate().Hex()});
  }
  return Done(mongodb::SaveOne(ctx, coll, doc));
}

Result<void> Update(const Context& ctx, const Collection& coll, std::string_view id, const Value& doc) {
  return Done(mongodb::UpdateByID(ctx, coll, id, doc));
}

Result<void> UpdateAll(const Context& ctx, const Collection& coll, const Value& doc) {
  return Done(mongodb::UpdateAll(ctx, coll, doc));
}

Result<void> Replace(const Context& ctx, const Collection& coll, std::string_view id, const Value& doc) {
  return Done(mongodb::ReplaceByID(ctx, coll, id, doc));
}

Result<void> Delete(const Context& ctx, const Collection& coll, std::string_view id) {
  return Done(mongodb::DeleteByID(ctx, coll, id));
}

Result<void> DeleteMany(const Context& ctx, const Collection& coll, const Value& condition) {
  return Done(mongodb::DeleteMany(ctx, coll, condition));
}

Result<void> UpdateMany(const Context& ctx, const Collection& coll, const Value& condition, const Value& doc) {
  return Done(mongodb::UpdateMany(ctx, coll, condition, doc));
}

Result<void> UpdateManyWithOption(const Context& ctx, const Collection& coll, const Value& condition, const Value& doc,
                                  const service::mongodb::UpdateOptions& opts) {
  return Done(mongodb::UpdateManyWithOption(ctx, coll, condition, doc, opts));
}

}  // namespace dravik::internal::app::model
