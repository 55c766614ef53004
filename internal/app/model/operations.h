// The model's package functions: one store operation each on a collection
// handle, the error given a stack on failure. Stateless; any thread. Result
// destinations, query documents and docs belong to the caller and one call.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/mongodb/client.h"
#include "service/init/mongodb/operations.h"
#include "service/util/json/json.h"
#include "service/util/json/value.h"

namespace dravik::internal::app::model {

using service::Context;
using service::Result;
using service::Value;
using service::json::Array;
using service::mongodb::Collection;

// The number of records read into `result`.
Result<int64_t> FindPipeline(const Context& ctx, const Collection& coll, Array& result, const Array& pipeline);
Result<int64_t> FindCount(const Context& ctx, const Collection& coll, const Array& pipeline);
// FindFilterOld / FindFilterLimitOld: their count.
Result<int64_t> Query(const Context& ctx, const Collection& coll, Array& result, Value& query);
Result<int64_t> QueryLimit(const Context& ctx, const Collection& coll, Array& result, Value& query);
// ErrNoDocuments() (with a stack) when no record has the id; `result` is then untouched.
Result<void> Get(const Context& ctx, const Collection& coll, std::string_view id, Value& result);
// A doc without "_id" gets the 24-digit hex text of a new object id there
// first; SaveOne then moves a top-level "id" onto "_id".
Result<void> Create(const Context& ctx, const Collection& coll, Value& doc);
Result<void> Update(const Context& ctx, const Collection& coll, std::string_view id, const Value& doc);
Result<void> UpdateAll(const Context& ctx, const Collection& coll, const Value& doc);
Result<void> Replace(const Context& ctx, const Collection& coll, std::string_view id, const Value& doc);
Result<void> Delete(const Context& ctx, const Collection& coll, std::string_view id);
Result<void> DeleteMany(const Context& ctx, const Collection& coll, const Value& condition);
Result<void> UpdateMany(const Context& ctx, const Collection& coll, const Value& condition, const Value& doc);
Result<void> UpdateManyWithOption(const Context& ctx, const Collection& coll, const Value& condition, const Value& doc,
                                  const service::mongodb::UpdateOptions& opts);

namespace internal {
// A store document as its record decodes it: the store key "_id" is the
// record's "id" (only at the top: nested documents keep their keys).
Value StoreToRecord(const Value& doc);
}  // namespace internal

// Into a list of documents ("_id" turned into "id" at every depth) or a list
// of records with declared fields (which map the store key themselves). 0 on success.
template <class T>
Result<int64_t> FindPipelineStruct(const Context& ctx, const Collection& coll, T& result, const Array& pipeline) {
  if constexpr (std::is_same_v<T, Array>) {
    if (auto r = service::mongodb::FindPipeline(ctx, coll, result, pipeline); !r)
      return service::errors::WithStack(r.error());
  } else {
    Array docs;
    if (auto r = service::mongodb::Aggregate(ctx, coll, docs, pipeline); !r)
      return service::errors::WithStack(r.error());
    T decoded(docs.size());
    for (size_t i = 0; i < docs.size(); ++i) {
      if (auto r = service::json::DecodeFrom(internal::StoreToRecord(docs[i]), decoded[i], {}); !r)
        return service::errors::WithStack(r.error());
    }
    result = std::move(decoded);
  }
  return int64_t{0};
}

}  // namespace dravik::internal::app::model
