// The record operations: aggregate a pipeline, read one record by its id,
// count what a pipeline yields, and insert, update, replace and delete
// records. Each builds the one filter or update document the store needs,
// makes one store call on the given collection and converts keys where
// stated, so that callers see records with the platform's "id" key. They
// keep no state and may run on any thread; a result destination belongs to
// the caller. The context bounds each call (internal/driver.h says how).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/mongodb/bson_value.h"
#include "service/init/mongodb/client.h"
#include "service/util/json/value.h"

namespace dravik::service::mongodb {

// What the store reports for an insert: the record's key (the generated
// object id when the record had no "_id").
struct InsertOneResult {
  Value InsertedID;
};

struct UpdateResult {
  int64_t MatchedCount = 0;
  int64_t ModifiedCount = 0;
  int64_t UpsertedCount = 0;
  Value UpsertedID;  // null unless a record was inserted
};

// The keys of the inserted records, in order.
struct InsertManyResult {
  Array InsertedIDs;
};

struct DeleteResult {
  int64_t DeletedCount = 0;
};

struct UpdateOptions {
  bool Upsert = false;                // insert a record when none matches
  std::optional<Array> ArrayFilters;  // the update's array filters, when any
};

// Aggregates with disk use allowed and replaces `result` with every result
// record, "_id" turned into "id" at every depth. `result` is untouched on failure.
Result<void> FindPipeline(const Context& ctx, const Collection& coll, Array& result, const Array& pipeline);

// As FindPipeline, with the records as stored (no key conversion): for
// destinations that map the store key "_id" themselves.
Result<void> Aggregate(const Context& ctx, const Collection& coll, Array& result, const Array& pipeline);

// The record whose "_id" is the text `id`, "_id" turned into "id" at every
// depth. ErrNoDocuments() (result untouched) when none has it; a record
// stored under an object id is never found by its hex text.
Result<void> FindByID(const Context& ctx, const Collection& coll, Value& result, std::string_view id);

// The "count" of the first result of the pipeline followed by
// {"$count": "count"} (the caller's pipeline is not lengthened); 0 when no
// record reaches the count stage, or when fetching later results fails.
Result<int64_t> FindCount(const Context& ctx, const Collection& coll, const Array& pipeline);

// Applies ConvertKeyID to `item` (in place), then inserts it; a record
// without "_id" gets a new object id as its first member.
Result<InsertOneResult> SaveOne(const Context& ctx, const Collection& coll, Value& item);

// Inserts the documents as they stand, in order, stopping at the first
// failure; one without "_id" gets a new object id as its first member.
Result<InsertManyResult> InsertMany(const Context& ctx, const Collection& coll, const Array& docs);

// The update, replace and delete operations convert no keys: an item that
// carries "id" writes a field "id".
Result<UpdateResult> UpdateByID(const Context& ctx, const Collection& coll, std::string_view id, const Value& item);
Result<DeleteResult> DeleteByID(const Context& ctx, const Collection& coll, std::string_view id);
Result<DeleteResult> DeleteMany(const Context& ctx, const Collection& coll, const Value& filter);
// {"$set": item} on every record of the collection.
Result<UpdateResult> UpdateAll(const Context& ctx, const Collection& coll, const Value& item);
Result<UpdateResult> ReplaceByID(const Context& ctx, const Collection& coll, std::string_view id, const Value& item);
// `update` must carry its own operators ("$set", ...).
Result<UpdateResult> UpdateMany(const Context& ctx, const Collection& coll, const Value& filter, const Value& update);
Result<UpdateResult> UpdateManyWithOption(const Context& ctx, const Collection& coll, const Value& filter,
                                          const Value& update, const UpdateOptions& opts);

}  // namespace dravik::service::mongodb
