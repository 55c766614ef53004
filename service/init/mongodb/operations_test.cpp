/*
 * Runs the record operations against the store provided by testing::MongoTest, on collections
 * obtained through Coll, and checks both what each operation returns and what ends up stored.
 * Records are seeded with SaveOne. Raw reads everything back sorted by "n", with the store key
 * copied into "key" and "_id" projected away, so stored keys can be compared despite
 * FindPipeline's conversion. The cases cover key conversion on reads and inserts, pipeline counts,
 * update, replace and delete counts, duplicate keys, value kinds surviving a round trip, and
 * contexts whose deadline has passed or lies ahead.
 */
#include "service/init/mongodb/operations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "service/init/mongodb/error.h"
#include "tests/mocks/mongodb/mongodb_testing.h"

namespace dravik::service::mongodb {
namespace {

using json::ObjectId;

class Operations : public testing::MongoTest {
 protected:
  // A context without a deadline, used by every call unless a test builds its own.
  const Context ctx_ = Context::Background();

  // Inserts the records as they stand.
  void Seed(const Collection& coll, std::vector<Object> records) {
    // Each record goes through SaveOne, so ConvertKeyID applies: a top-level "id" becomes the key
    // and nested "_id" keys become "id". ASSERT_TRUE inside this helper only leaves Seed, so the
    // calling test keeps running after a failed seed.
    for (auto& r : records) {
      Value v(std::move(r));
      auto saved = SaveOne(ctx_, coll, v);
      ASSERT_TRUE(saved) << saved.error().Text();
    }
  }

  // Every record with its store key under "_id" (no conversion).
  Array Raw(const Collection& coll) {
    // "$addFields" copies the key into "key" before "$project" removes "_id", so FindPipeline has
    // no "_id" left to rename; sorting by "n" fixes the order.
    Array out;
    auto r = FindPipeline(ctx_, coll, out,
                          Array{Object{{"$sort", Object{{"n", 1}}}}, Object{{"$addFields", Object{{"key", "$_id"}}}},
                                Object{{"$project", Object{{"_id", 0}}}}});
    EXPECT_TRUE(r) << r.error().Text();
    return out;
  }
};

// One seed record has the text key "5f1" and a nested "_id"; the other is keyed by an object id.
// Looking up that object id's hex text must fail exactly like a missing key, with the error text
// checked and the result left as "untouched".
TEST_F(Operations, FindByID) {
  const auto coll = Coll("records");
  const ObjectId oid = *ObjectId::FromHex("5f1a2b3c4d5e6f7081920a0b");
  Seed(coll, {Object{{"_id", "5f1"}, {"name", "x"}, {"owner", Object{{"_id", "o"}}}},
              Object{{"_id", oid}, {"name", "by object id"}}});
  struct Case {
    std::string name;
    std::string id;
    bool found;
    Value want;
  };
  const std::vector<Case> cases = {
      {"text id", "5f1", true, Object{{"id", "5f1"}, {"name", "x"}, {"owner", Object{{"id", "o"}}}}},
      {"id stored as an object id", oid.Hex(), false, Value()},
      {"no such id", "nope", false, Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value result = "untouched";
    auto r = FindByID(ctx_, coll, result, c.id);
    if (c.found) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(result, c.want);
      // Conversion leaves no "_id" at the top.
      EXPECT_EQ(result.Find("_id"), nullptr);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrNoDocuments()));
      EXPECT_EQ(r.error().Text(), "mongo: no documents in result");
      EXPECT_EQ(result, Value("untouched"));
    }
  }
}

// Seven of the ten records have kind "a". The skip-and-limit case counts 5 because "$limit" caps
// what reaches the count stage, although 8 records remain after skipping 2. An unknown stage must
// fail rather than count 0.
TEST_F(Operations, FindCount) {
  const auto coll = Coll("records");
  std::vector<Object> records;
  records.reserve(10);
  for (int i = 0; i < 10; ++i) records.push_back(Object{{"n", i}, {"kind", i < 7 ? "a" : "b"}});
  Seed(coll, std::move(records));
  struct Case {
    std::string name;
    Array pipeline;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"nothing matches", Array{Object{{"$match", Object{{"kind", "none"}}}}}, 0},
      {"seven match", Array{Object{{"$match", Object{{"kind", "a"}}}}}, 7},
      {"empty pipeline", Array{}, 10},
      {"after skip and limit", Array{Object{{"$sort", Object{{"n", 1}}}}, Object{{"$skip", 2}}, Object{{"$limit", 5}}},
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Array before = c.pipeline;
    auto n = FindCount(ctx_, coll, c.pipeline);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, c.want);
    EXPECT_EQ(c.pipeline, before);  // not lengthened
  }
  auto bad = FindCount(ctx_, coll, Array{Object{{"$nosuchstage", 1}}});
  EXPECT_FALSE(bad);
}

// The parts list and the nested owner and meta maps check conversion at every depth, and the stale
// element checks that `result` is replaced. The "$group" with a null "_id" checks that a null key
// is renamed too, and that its total is 1 plus 2, which is 3.
TEST_F(Operations, FindPipelineConvertsNestedKeys) {
  const auto coll = Coll("records");
  Seed(coll, {Object{{"_id", "r1"}, {"n", 1}, {"parts", Array{Object{{"_id", "p1"}}, Object{{"_id", "p2"}}}}},
              Object{{"_id", "r2"}, {"n", 2}, {"owner", Object{{"_id", "o"}, {"meta", Object{{"_id", "m"}}}}}}});
  Array result{Value("stale")};
  auto r = FindPipeline(ctx_, coll, result, Array{Object{{"$sort", Object{{"n", 1}}}}});
  ASSERT_TRUE(r) << r.error().Text();
  const Array want{Object{{"id", "r1"}, {"n", 1}, {"parts", Array{Object{{"id", "p1"}}, Object{{"id", "p2"}}}}},
                   Object{{"id", "r2"}, {"n", 2}, {"owner", Object{{"id", "o"}, {"meta", Object{{"id", "m"}}}}}}};
  EXPECT_EQ(result, want);
  // Key order as stored, with "id" where "_id" stood.
  std::vector<std::string> keys;
  for (const auto& m : *result[0].GetObject()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "n", "parts"}));

  Array grouped;
  r = FindPipeline(ctx_, coll, grouped,
                   Array{Object{{"$group", Object{{"_id", nullptr}, {"total", Object{{"$sum", "$n"}}}}}}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(grouped, (Array{Object{{"id", nullptr}, {"total", 3}}}));

  // A failing pipeline leaves the destination as it was.
  Array untouched{Value("kept")};
  EXPECT_FALSE(FindPipeline(ctx_, coll, untouched, Array{Object{{"$nosuchstage", 1}}}));
  EXPECT_EQ(untouched, (Array{Value("kept")}));
}

// A record holding an int, the int64 2^40, a double, an object id, a time, a bool, a null and a
// mixed list must read back equal except that "_id" becomes "id". The lambda rebuilds `want` with
// "id" first because the converted key keeps the stored first position.
TEST_F(Operations, TypesSurviveTheStore) {
  const auto coll = Coll("records");
  const ObjectId oid = ObjectId::Generate();
  const json::Time at(std::chrono::milliseconds(1'600'000'000'123));
  const Object record{{"_id", "t"}, {"i", 3},         {"big", int64_t{1} << 40}, {"d", 2.5}, {"oid", oid}, {"at", at},
                      {"b", true},  {"nil", nullptr}, {"list", Array{1, "x"}}};
  Seed(coll, {record});
  Value got;
  ASSERT_TRUE(FindByID(ctx_, coll, got, "t"));
  Object want = record;
  want.Erase("_id");
  want = [&] {
    Object w{{"id", "t"}};
    for (const auto& m : want) w.Set(m.key, m.value);
    return w;
  }();
  EXPECT_EQ(got, Value(want));
}

// With "id", `with_id` is changed in place to "_id" at the top and "id" below, and InsertedID is
// "a". Without a key, InsertedID is the generated object id, which is also read back from the
// store as "key". A second save of "a" must fail with the store's duplicate key code 11000.
TEST_F(Operations, SaveOne) {
  const auto coll = Coll("records");
  Value with_id = Object{{"id", "a"}, {"name", "x"}, {"owner", Object{{"_id", "o"}}}};
  auto saved = SaveOne(ctx_, coll, with_id);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->InsertedID, Value("a"));
  EXPECT_EQ(with_id, Value(Object{{"_id", "a"}, {"name", "x"}, {"owner", Object{{"id", "o"}}}}));

  Value without = Object{{"name", "y"}};
  saved = SaveOne(ctx_, coll, without);
  ASSERT_TRUE(saved) << saved.error().Text();
  ASSERT_TRUE(saved->InsertedID.IsObjectId());

  Array raw;
  ASSERT_TRUE(FindPipeline(ctx_, coll, raw, Array{Object{{"$addFields", Object{{"key", "$_id"}}}}}));
  ASSERT_EQ(raw.size(), 2u);
  // "key" is added before conversion, so it holds the stored value of "_id", here "a".
  EXPECT_EQ(raw[0], Value(Object{{"id", "a"}, {"name", "x"}, {"owner", Object{{"id", "o"}}}, {"key", "a"}}));
  EXPECT_EQ(*raw[1].Find("key"), saved->InsertedID);

  Value again = Object{{"id", "a"}};
  auto dup = SaveOne(ctx_, coll, again);
  ASSERT_FALSE(dup);
  const auto* store = dup.error().As<StoreError>();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->code(), 11000u);
}

// The second update writes a field named "id" next to the key "a", as Raw shows; an id that
// matches nothing still succeeds, with MatchedCount 0.
TEST_F(Operations, UpdateByID) {
  const auto coll = Coll("records");
  Seed(coll, {Object{{"_id", "a"}, {"name", "x"}, {"n", 1}}, Object{{"_id", "b"}, {"name", "x"}, {"n", 2}}});
  auto r = UpdateByID(ctx_, coll, "a", Object{{"name", "y"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->MatchedCount, 1);
  EXPECT_EQ(r->ModifiedCount, 1);
  r = UpdateByID(ctx_, coll, "a", Object{{"id", "b"}});  // a field "id", not the key
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Raw(coll), (Array{Object{{"name", "y"}, {"n", 1}, {"id", "b"}, {"key", "a"}},
                              Object{{"name", "x"}, {"n", 2}, {"key", "b"}}}));
  r = UpdateByID(ctx_, coll, "none", Object{{"name", "z"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MatchedCount, 0);
}

// UpdateAll sets state 1 on all three records; UpdateMany's "$inc" adds 10 to the two records with
// n of at least 2, giving 11.
TEST_F(Operations, UpdateAllAndUpdateMany) {
  const auto coll = Coll("records");
  Seed(coll, {Object{{"_id", "a"}, {"n", 1}}, Object{{"_id", "b"}, {"n", 2}}, Object{{"_id", "c"}, {"n", 3}}});
  auto r = UpdateAll(ctx_, coll, Object{{"state", 1}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->MatchedCount, 3);
  EXPECT_EQ(r->ModifiedCount, 3);
  r = UpdateMany(ctx_, coll, Object{{"n", Object{{"$gte", 2}}}}, Object{{"$inc", Object{{"state", 10}}}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->MatchedCount, 2);
  EXPECT_EQ(Raw(coll),
            (Array{Object{{"n", 1}, {"state", 1}, {"key", "a"}}, Object{{"n", 2}, {"state", 11}, {"key", "b"}},
                   Object{{"n", 3}, {"state", 11}, {"key", "c"}}}));
  // An update without operators is refused.
  EXPECT_FALSE(UpdateMany(ctx_, coll, Object{}, Object{{"state", 2}}));
}

// Both cases filter on a key "new" that does not exist. Only the upsert case inserts, reporting
// UpsertedCount 1 and the filter's "_id" as UpsertedID, so one record {"v":1} keyed "new" remains.
TEST_F(Operations, UpdateManyWithOption) {
  const auto coll = Coll("records");
  struct Case {
    std::string name;
    UpdateOptions opts;
    int64_t upserted;
  };
  const std::vector<Case> cases = {
      {"no upsert", UpdateOptions{.Upsert = false, .ArrayFilters = std::nullopt}, 0},
      {"upsert", UpdateOptions{.Upsert = true, .ArrayFilters = std::nullopt}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = UpdateManyWithOption(ctx_, coll, Object{{"_id", "new"}}, Object{{"$set", Object{{"v", 1}}}}, c.opts);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->MatchedCount, 0);
    EXPECT_EQ(r->UpsertedCount, c.upserted);
    EXPECT_EQ(r->UpsertedID, c.upserted ? Value("new") : Value());
  }
  EXPECT_EQ(Raw(coll), (Array{Object{{"v", 1}, {"key", "new"}}}));
}

// Replacing "a" with {"n":10} drops its "old" field, and deleting "b" twice gives 1 then 0. The
// "$in" filter removes "c" and "d", so only the replaced record remains.
TEST_F(Operations, ReplaceAndDelete) {
  const auto coll = Coll("records");
  Seed(coll, {Object{{"_id", "a"}, {"n", 1}, {"old", true}}, Object{{"_id", "b"}, {"n", 2}},
              Object{{"_id", "c"}, {"n", 3}}, Object{{"_id", "d"}, {"n", 4}}});
  auto replaced = ReplaceByID(ctx_, coll, "a", Object{{"n", 10}});
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_EQ(replaced->ModifiedCount, 1);
  auto deleted = DeleteByID(ctx_, coll, "b");
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(deleted->DeletedCount, 1);
  deleted = DeleteByID(ctx_, coll, "b");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->DeletedCount, 0);
  deleted = DeleteMany(ctx_, coll, Object{{"n", Object{{"$in", Array{3, 4}}}}});
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(deleted->DeletedCount, 2);
  EXPECT_EQ(Raw(coll), (Array{Object{{"n", 10}, {"key", "a"}}}));
}

TEST_F(Operations, ContextThatIsDoneStopsTheCall) {
  const auto coll = Coll("records");
  // A timeout of minus one second gives a context already past its deadline, so both the read and
  // the insert fail with ErrDeadlineExceeded.
  const Context late = Context::Background().WithTimeout(-std::chrono::seconds(1));
  Value v;
  auto r = FindByID(late, coll, v, "a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
  Value item = Object{{"id", "a"}};
  auto saved = SaveOne(late, coll, item);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Is(ErrDeadlineExceeded()));
  // A deadline ahead is carried as maxTimeMS and the call succeeds.
  const Context soon = Context::Background().WithTimeout(std::chrono::seconds(5));
  ASSERT_TRUE(SaveOne(soon, coll, item));
  ASSERT_TRUE(UpdateByID(soon, coll, "a", Object{{"x", 1}}));
  ASSERT_TRUE(FindByID(soon, coll, v, "a"));
  ASSERT_TRUE(DeleteByID(soon, coll, "a"));
}

}  // namespace
}  // namespace dravik::service::mongodb

namespace dravik::service::mongodb {
namespace {

// InsertMany writes documents as given: the top "_id" and a plain "id" are both kept, and a nested
// "_id" is not renamed. The second record gets a generated object id written first, as Aggregate
// reads it back without conversion.
TEST_F(Operations, InsertManyConvertsNoKeys) {
  const auto coll = Coll("many");
  auto r = InsertMany(
      ctx_, coll,
      Array{Object{{"_id", "a"}, {"n", 1}, {"id", "kept"}}, Object{{"n", 2}, {"owner", Object{{"_id", "o"}}}}});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->InsertedIDs.size(), 2u);
  EXPECT_EQ(r->InsertedIDs[0], Value("a"));
  ASSERT_TRUE(r->InsertedIDs[1].IsObjectId());
  Array stored;
  ASSERT_TRUE(Aggregate(ctx_, coll, stored, Array{Object{{"$sort", Object{{"n", 1}}}}}));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], Value(Object{{"_id", "a"}, {"n", 1}, {"id", "kept"}}));
  EXPECT_EQ(stored[1], Value(Object{{"_id", r->InsertedIDs[1]}, {"n", 2}, {"owner", Object{{"_id", "o"}}}}));
}

// The second "a" fails, so the store holds only the first record, and "b", which comes after it,
// is never inserted.
TEST_F(Operations, InsertManyStopsAtADuplicateKey) {
  const auto coll = Coll("many");
  auto r = InsertMany(ctx_, coll, Array{Object{{"_id", "a"}}, Object{{"_id", "a"}}, Object{{"_id", "b"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Verbose(), r.error().Text());  // the client's error, no stack
  Array stored;
  ASSERT_TRUE(Aggregate(ctx_, coll, stored, Array{}));
  EXPECT_EQ(stored.size(), 1u);
}

}  // namespace
}  // namespace dravik::service::mongodb
