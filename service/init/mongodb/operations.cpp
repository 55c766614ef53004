/*
 * Implements the record operations over the MongoDB C driver. Each operation first turns its
 * filter, update or documents and its options from Values into BSON, so a bad value fails before
 * any store call. It then makes its driver call inside internal::RunOn, whose callback writes the
 * outcome into a local that is returned only when the run succeeds. Options always appends the
 * context's deadline, Update and Delete each serve several public operations through a kind or
 * flag, and reads go through ReadAll. Key conversion happens only in FindPipeline, FindByID and
 * SaveOne.
 */
#include "service/init/mongodb/operations.h"

#include <utility>
#include <vector>

#include "service/init/mongodb/error.h"
#include "service/init/mongodb/internal/collection.h"
#include "service/init/mongodb/internal/driver.h"
#include "service/init/mongodb/keys.h"

namespace dravik::service::mongodb {
namespace {

using internal::BsonPtr;
using internal::NewBson;

constexpr std::string_view kStoreKey = "_id";
// The "$count" stage's output field and the field FindCount reads back, so one constant keeps the
// two the same.
constexpr std::string_view kCount = "count";
// A printf-style message for a count that is not a whole number; %s receives the value's kind
// name.
constexpr std::string_view kCountNotInteger = "cannot decode %s into an integer";

// Matches "_id" equal to the text `id`, so a record keyed by an object id never matches its hex
// text.
Object IDFilter(std::string_view id) { return Object{{std::string(kStoreKey), Value(id)}}; }
// Wraps a plain item in "$set" so only its fields change and the rest of the record stays.
Object SetDocument(const Value& item) { return Object{{"$set", item}}; }

// The call's options: the context's deadline and `extra`.
Result<BsonPtr> Options(const Context& ctx, const Object& extra = {}) {
  // The extras become the options document first and the deadline is appended to it; a failure in
  // either step is returned before any call.
  auto opts = ObjectToBson(extra);
  if (!opts) return opts;
  if (auto r = internal::AppendDeadline(ctx, **opts); !r) return r.error();
  return opts;
}

// Reads a numeric reply field as int64; a missing or non-numeric field reads as 0, so an absent
// count looks like zero.
int64_t ReplyInt(const bson_t& reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) return bson_iter_as_int64(&it);
  return 0;
}

// UpsertedID stays null unless the reply carries "upsertedId".
UpdateResult UpdateResultFrom(const bson_t& reply) {
  UpdateResult out{.MatchedCount = ReplyInt(reply, "matchedCount"),
                   .ModifiedCount = ReplyInt(reply, "modifiedCount"),
                   .UpsertedCount = ReplyInt(reply, "upsertedCount"),
                   .UpsertedID = Value()};
  bson_iter_t it;
  if (bson_iter_init_find(&it, &reply, "upsertedId")) out.UpsertedID = ValueFromIter(it);
  return out;
}

// Every record the cursor yields; the cursor's error if it fails.
Result<Array> ReadAll(mongoc_cursor_t* cursor) {
  Array out;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) out.emplace_back(ObjectFromBson(*doc));
  // The error is checked only once the walk ends, so a failure drops the records read before it
  // and returns the error alone.
  bson_error_t err;
  if (mongoc_cursor_error(cursor, &err)) return FromBsonError(err);
  return out;
}

// The aggregate command body, with the stages under "pipeline".
Result<BsonPtr> PipelineCommand(const Array& pipeline) { return ObjectToBson(Object{{"pipeline", pipeline}}); }

// Which driver update call Update makes.
enum class UpdateKind { kOne, kMany, kReplace };

// Filter, update and options are converted before the connection is used, so a bad value fails
// without a store call; the switch picks the driver function, and the reply's counts leave the
// callback through `out`.
Result<UpdateResult> Update(const Context& ctx, const Collection& coll, UpdateKind kind, const Value& filter,
                            const Value& update, const Object& extra = {}) {
  auto selector = ValueToBson(filter);
  if (!selector) return selector.error();
  auto change = ValueToBson(update);
  if (!change) return change.error();
  auto opts = Options(ctx, extra);
  if (!opts) return opts.error();
  UpdateResult out;
  auto run = internal::RunOn(ctx, coll, [&](mongoc_collection_t* c) -> Result<void> {
    internal::Reply reply;
    bson_error_t err;
    bool ok = false;
    switch (kind) {
      case UpdateKind::kOne:
        ok = mongoc_collection_update_one(c, selector->get(), change->get(), opts->get(), reply.out(), &err);
        break;
      case UpdateKind::kMany:
        ok = mongoc_collection_update_many(c, selector->get(), change->get(), opts->get(), reply.out(), &err);
        break;
      case UpdateKind::kReplace:
        ok = mongoc_collection_replace_one(c, selector->get(), change->get(), opts->get(), reply.out(), &err);
        break;
    }
    if (!ok) return FromBsonError(err);
    out = UpdateResultFrom(reply.doc());
    return {};
  });
  // `out` is filled only when the callback reaches its end, so it is returned only when `run`
  // succeeds.
  if (!run) return run.error();
  return out;
}

// Same shape as Update: `many` chooses delete_many over delete_one, and DeletedCount comes from
// the reply, 0 when absent.
Result<DeleteResult> Delete(const Context& ctx, const Collection& coll, bool many, const Value& filter) {
  auto selector = ValueToBson(filter);
  if (!selector) return selector.error();
  auto opts = Options(ctx);
  if (!opts) return opts.error();
  DeleteResult out;
  auto run = internal::RunOn(ctx, coll, [&](mongoc_collection_t* c) -> Result<void> {
    internal::Reply reply;
    bson_error_t err;
    const bool ok = many ? mongoc_collection_delete_many(c, selector->get(), opts->get(), reply.out(), &err)
                         : mongoc_collection_delete_one(c, selector->get(), opts->get(), reply.out(), &err);
    if (!ok) return FromBsonError(err);
    out.DeletedCount = ReplyInt(reply.doc(), "deletedCount");
    return {};
  });
  if (!run) return run.error();
  return out;
}

// The documents' pointers as the driver takes them; not a std::vector, whose
// template argument would drop bson_t's alignment attribute.
class PointerList {
 public:
  // Owns a plain array of `n` pointers but not the documents they point at, so the documents must
  // outlive it; copying is deleted so the array is freed exactly once.
  explicit PointerList(size_t n) : p_(new const bson_t*[n]) {}
  ~PointerList() { delete[] p_; }
  PointerList(const PointerList&) = delete;
  PointerList& operator=(const PointerList&) = delete;
  const bson_t** get() const { return p_; }

 private:
  const bson_t** p_;
};

// `item` (a map) as a document; one without "_id" gets a new object id as
// its first member, as the store would, but known to us. `key` gets the key.
Result<BsonPtr> KeyedDocument(const Value& item, Value& key) {
  const Object* record = item.GetObject();
  if (record == nullptr) return ValueToBson(item).error();
  // An existing "_id" is copied into `key` and written at its own place by the loop below;
  // otherwise a new object id is written first, so the store adds no key of its own and the caller
  // learns the key.
  BsonPtr doc = NewBson();
  if (const Value* k = record->Find(kStoreKey)) {
    key = *k;
  } else {
    key = json::ObjectId::Generate();
    if (auto r = AppendValue(*doc, kStoreKey, key); !r) return r.error();
  }
  // Every member is appended in its order after any generated key; the first append failure ends
  // the build with its error.
  for (const auto& m : *record)
    if (auto r = AppendValue(*doc, m.key, m.value); !r) return r.error();
  return doc;
}

}  // namespace

// allowDiskUse is always set. The callback always returns success, so a store failure comes back
// through `records`, which is checked after `run`; `result` is assigned only when both succeed.
Result<void> Aggregate(const Context& ctx, const Collection& coll, Array& result, const Array& pipeline) {
  auto cmd = PipelineCommand(pipeline);
  if (!cmd) return cmd.error();
  auto opts = Options(ctx, Object{{"allowDiskUse", true}});
  if (!opts) return opts.error();
  Result<Array> records = Array{};
  auto run = internal::RunOn(ctx, coll, [&](mongoc_collection_t* c) -> Result<void> {
    internal::CursorPtr cursor(mongoc_collection_aggregate(c, MONGOC_QUERY_NONE, cmd->get(), opts->get(), nullptr));
    records = ReadAll(cursor.get());
    return {};
  });
  if (!run) return run;
  if (!records) return records.error();
  result = std::move(*records);
  return {};
}

Result<void> FindPipeline(const Context& ctx, const Collection& coll, Array& result, const Array& pipeline) {
  // The records are gathered into a Value holding an array so ConvertKeyUnderlineID can walk them;
  // `result` is replaced only after Aggregate succeeds.
  Value converted = Array{};
  if (auto r = Aggregate(ctx, coll, *converted.GetArray(), pipeline); !r) return r;
  ConvertKeyUnderlineID(converted);
  result = std::move(*converted.GetArray());
  return {};
}

Result<void> FindByID(const Context& ctx, const Collection& coll, Value& result, std::string_view id) {
  auto filter = ObjectToBson(IDFilter(id));
  if (!filter) return filter.error();
  // A limit of 1 in a single batch returns at most one record, so ReadAll reads no more than that.
  auto opts = Options(ctx, Object{{"limit", 1}, {"singleBatch", true}});
  if (!opts) return opts.error();
  Result<Array> records = Array{};
  auto run = internal::RunOn(ctx, coll, [&](mongoc_collection_t* c) -> Result<void> {
    internal::CursorPtr cursor(mongoc_collection_find_with_opts(c, filter->get(), opts->get(), nullptr));
    records = ReadAll(cursor.get());
    return {};
  });
  if (!run) return run;
  if (!records) return records.error();
  // An empty read is ErrNoDocuments, leaving `result` as it was.
  if (records->empty()) return ErrNoDocuments();
  result = std::move(records->front());
  ConvertKeyUnderlineID(result);
  return {};
}

Result<int64_t> FindCount(const Context& ctx, const Collection& coll, const Array& pipeline) {
  // The count stage is added to a copy so the caller's pipeline stays as given; when no record
  // reaches the stage, no document comes back and `count` keeps its initial 0.
  Array counted = pipeline;
  counted.emplace_back(Object{{"$count", std::string(kCount)}});
  auto cmd = PipelineCommand(counted);
  if (!cmd) return cmd.error();
  auto opts = Options(ctx);
  if (!opts) return opts.error();
  Result<int64_t> count = int64_t{0};
  auto run = internal::RunOn(ctx, coll, [&](mongoc_collection_t* c) -> Result<void> {
    internal::CursorPtr cursor(mongoc_collection_aggregate(c, MONGOC_QUERY_NONE, cmd->get(), opts->get(), nullptr));
    const bson_t* doc = nullptr;
    bool any = false;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
      any = true;
      bson_iter_t it;
      // The callback returns after the first document with a non-null "count"; a document without
      // it, or with null, is skipped. An int32, an int64 or a double with no fraction becomes the
      // count: 7.0 compares equal to its int64 7 and is taken, while 7.5 becomes 7, does not
      // compare equal and yields an error naming its kind.
      if (!bson_iter_init_find(&it, doc, kCount.data()) || BSON_ITER_HOLDS_NULL(&it)) continue;
      if (BSON_ITER_HOLDS_INT32(&it) || BSON_ITER_HOLDS_INT64(&it) ||
          (BSON_ITER_HOLDS_DOUBLE(&it) && bson_iter_double(&it) == static_cast<double>(bson_iter_as_int64(&it)))) {
        count = bson_iter_as_int64(&it);
      } else {
        count = errors::Errorf(kCountNotInteger, Value::KindName(ValueFromIter(it).kind()));
      }
      return {};
    }
    // The aggregate itself fails on the first fetch; a failure after a first
    // result only ends the walk.
    bson_error_t err;
    if (!any && mongoc_cursor_error(cursor.get(), &err)) count = FromBsonError(err);
    return {};
  });
  if (!run) return run.error();
  return count;
}

Result<InsertOneResult> SaveOne(const Context& ctx, const Collection& coll, Value& item) {
  // ConvertKeyID changes the caller's item before the document is built, so the item stays changed
  // even when the insert fails; KeyedDocument writes the item's "_id", or the generated id,
  // straight into InsertedID.
  ConvertKeyID(item);
  InsertOneResult out;
  auto doc = KeyedDocument(item, out.InsertedID);
  if (!doc) return doc.error();
  auto opts = Options(ctx);
  if (!opts) return opts.error();
  auto run = internal::RunOn(ctx, coll, [&](mongoc_collection_t* c) -> Result<void> {
    internal::Reply reply;
    bson_error_t err;
    if (!mongoc_collection_insert_one(c, doc->get(), opts->get(), reply.out(), &err)) return FromBsonError(err);
    return {};
  });
  if (!run) return run.error();
  return out;
}

Result<InsertManyResult> InsertMany(const Context& ctx, const Collection& coll, const Array& docs) {
  InsertManyResult out;
  // `owned` keeps each document alive while `ptrs` holds its raw pointer; `owned.size()` is the
  // index of the next free slot, so pointer i and owned[i] refer to the same document.
  std::vector<BsonPtr> owned;
  PointerList ptrs(docs.size());
  owned.reserve(docs.size());
  for (const Value& item : docs) {
    Value key;
    auto doc = KeyedDocument(item, key);
    // A failure building any document returns before anything is sent, so none of the documents is
    // inserted.
    if (!doc) return doc.error();
    out.InsertedIDs.push_back(std::move(key));
    ptrs.get()[owned.size()] = doc->get();
    owned.push_back(std::move(*doc));
  }
  auto opts = Options(ctx);
  if (!opts) return opts.error();
  auto run = internal::RunOn(ctx, coll, [&](mongoc_collection_t* c) -> Result<void> {
    internal::Reply reply;
    bson_error_t err;
    // All documents go to the store in one driver call with the count of pointers filled above.
    if (!mongoc_collection_insert_many(c, ptrs.get(), docs.size(), opts->get(), reply.out(), &err))
      return FromBsonError(err);
    return {};
  });
  if (!run) return run.error();
  return out;
}

Result<UpdateResult> UpdateByID(const Context& ctx, const Collection& coll, std::string_view id, const Value& item) {
  // Uses kOne with "$set", so only the item's fields change on the record whose text "_id" is
  // `id`.
  return Update(ctx, coll, UpdateKind::kOne, IDFilter(id), SetDocument(item));
}

Result<DeleteResult> DeleteByID(const Context& ctx, const Collection& coll, std::string_view id) {
  return Delete(ctx, coll, false, IDFilter(id));
}

Result<DeleteResult> DeleteMany(const Context& ctx, const Collection& coll, const Value& filter) {
  return Delete(ctx, coll, true, filter);
}

Result<UpdateResult> UpdateAll(const Context& ctx, const Collection& coll, const Value& item) {
  // An empty filter matches every record.
  return Update(ctx, coll, UpdateKind::kMany, Object{}, SetDocument(item));
}

Result<UpdateResult> ReplaceByID(const Context& ctx, const Collection& coll, std::string_view id, const Value& item) {
  // The item is the whole new record, passed without "$set".
  return Update(ctx, coll, UpdateKind::kReplace, IDFilter(id), item);
}

Result<UpdateResult> UpdateMany(const Context& ctx, const Collection& coll, const Value& filter, const Value& update) {
  return Update(ctx, coll, UpdateKind::kMany, filter, update);
}

Result<UpdateResult> UpdateManyWithOption(const Context& ctx, const Collection& coll, const Value& filter,
                                          const Value& update, const UpdateOptions& opts) {
  // "upsert" is always sent, false included; "arrayFilters" is sent only when given.
  Object extra{{"upsert", opts.Upsert}};
  if (opts.ArrayFilters) extra.Set("arrayFilters", *opts.ArrayFilters);
  return Update(ctx, coll, UpdateKind::kMany, filter, update, extra);
}

}  // namespace dravik::service::mongodb
