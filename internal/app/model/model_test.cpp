/*
 * Exercises Stats against the store that the MongoTest fixture provides (its client_ and db_).
 * Records are seeded raw through SaveManyWithoutConvert, so each seeded "_id" is stored exactly as
 * written. The tests then check the exact texts of the CheckID and CheckName messages, the key
 * that Create generates, how many stacks each error carries, how FindPipelineHandler decodes
 * records, and the counts that queries and pipelines return.
 */
#include "internal/app/model/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/init/mongodb/error.h"
#include "tests/mocks/mongodb/mongodb_testing.h"

namespace dravik::internal::app::model {
namespace {

using service::json::Object;
using service::json::ObjectId;

class Model : public service::mongodb::testing::MongoTest {
 protected:
  // Only the store client is set; the Redis and Zeebe clients stay null, and none of the
  // operations under test use them.
  Stats stats() const { return Stats{client_, nullptr, nullptr}; }
  // Writes documents without key conversion, so "_id" members land as given; a failed write stops
  // the test at once.
  void Seed(std::string_view table, const Array& docs) {
    auto r = stats().SaveManyWithoutConvert(ctx_, db_, table, docs);
    ASSERT_TRUE(r) << r.error().Text();
  }
  const Context ctx_ = Context::Background();
};

struct CheckCase {
  const char* name;
  Value doc;
  const char* id;
  const char* error;  // null: no error
};

// A null expected error means the call must succeed; otherwise the text must match exactly and
// Verbose must equal Text, which shows that no stack was attached to the check's message.
void Expect(const Result<void>& r, const CheckCase& c) {
  if (c.error == nullptr) {
    EXPECT_TRUE(r) << r.error().Text();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(r.error().Verbose(), r.error().Text());  // formatted, no stack
  }
}

// Each doc lacks the key being checked ("id" for CheckID, "name" for CheckName), so both checks
// must succeed without touching the store, even though this Stats has no client at all.
TEST(ModelChecks, NoQueryWithoutTheKey) {
  const Stats none{};  // no client: a query would not get far
  EXPECT_TRUE(none.CheckID(Context::Background(), "db", Object{{"name", "n"}}, ""));
  EXPECT_TRUE(none.CheckName(Context::Background(), "db", Object{{"id", "a"}}, "a"));
}

// One record with key "a" is seeded. An empty id means a create, so any hit is a clash. On edit, a
// hit only clashes when it belongs to a record other than the one being edited: "a" editing itself
// passes, while "b" reusing "a" fails.
TEST_F(Model, CheckID) {
  Seed(kReport, Array{Object{{"_id", "a"}, {"name", "n"}}});
  const std::vector<CheckCase> cases = {
      {"taken on create", Object{{"id", "a"}}, "", "编号a已被占用"},
      {"own id on edit", Object{{"id", "a"}}, "a", nullptr},
      {"another record's id on edit", Object{{"id", "a"}}, "b", "编号a已被占用"},
      {"free", Object{{"id", "z"}}, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Expect(stats().CheckID(ctx_, db_, c.doc, c.id), c);
  }
}

TEST_F(Model, CheckName) {
  // The second record's key is a real object id, not text, which drives the "found id not text"
  // case below.
  Seed(kReport, Array{Object{{"_id", "r1"}, {"name", "n"}}, Object{{"_id", ObjectId::Generate()}, {"name", "oid"}}});
  const std::vector<CheckCase> cases = {
      {"taken on create", Object{{"name", "n"}}, "", "名称n已被占用"},
      {"taken by another record", Object{{"name", "n"}}, "r2", "统计处理节点名称n已被占用"},
      {"own name", Object{{"name", "n"}}, "r1", nullptr},
      {"free", Object{{"name", "free"}}, "", nullptr},
      {"found id not text", Object{{"name", "oid"}}, "r1", "查询到相关统计处理节点.id格式类型不正确"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Expect(stats().CheckName(ctx_, db_, c.doc, c.id), c);
  }
}

// Create adds a generated key to the doc in place; the checks below expect 24 lowercase hex
// digits, and Get then returns the record with that key under "id".
TEST_F(Model, Create) {
  Value doc = Object{{"name", "x"}};
  ASSERT_TRUE(stats().Create(ctx_, db_, doc));
  const Value* key = doc.Find("_id");
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(key->IsString());
  const std::string id = *key->GetString();
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto got = stats().Get(ctx_, db_, id);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, Value(Object{{"id", id}, {"name", "x"}}));

  // Here the doc already has "id", so CreateAny must store it under "k" rather than under a
  // freshly generated key.
  Value keyed = Object{{"id", "k"}, {"name", "y"}};
  ASSERT_TRUE(stats().CreateAny(ctx_, db_, "other", keyed));
  auto other = stats().GetAny(ctx_, db_, "other", "k");
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(*other, Value(Object{{"id", "k"}, {"name", "y"}}));
  auto all = stats().FindPipelineAny(ctx_, db_, "other", Array{});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Count, 1);  // stored under "k", not under the generated id
}

TEST_F(Model, GetMissing) {
  auto got = stats().Get(ctx_, db_, "missing");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(service::mongodb::ErrNoDocuments()));
  EXPECT_NE(got.error().Verbose(), got.error().Text());  // a stack was added
}

// The second Create hits the same key "dup". The outer error's Cause must itself carry a stack,
// because the package function and Stats each add one.
TEST_F(Model, CreateFailureIsStackedTwice) {
  Value doc = Object{{"id", "dup"}};
  ASSERT_TRUE(stats().Create(ctx_, db_, doc));
  Value again = Object{{"id", "dup"}};
  auto r = stats().Create(ctx_, db_, again);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_NE(r.error().Cause()->Verbose(), r.error().Cause()->Text());
}

TEST_F(Model, FindPipelineHandler) {
  Seed("handler", Array{Object{{"_id", "h1"},
                               {"handlerName", "a"},
                               {"event", "e"},
                               {"settings", Object{{"_id", "s"}, {"x", 1}}},
                               {"type", "t"}},
                        Object{{"_id", "h2"}, {"handlerName", "b"}}});
  auto r = stats().FindPipelineHandler(ctx_, db_, "handler", Array{Object{{"$sort", Object{{"_id", 1}}}}});
  ASSERT_TRUE(r) << r.error().Text();
  // Handlers' Count is left at 0 even though two records come back.
  EXPECT_EQ(r->Count, 0);
  ASSERT_EQ(r->List.size(), 2u);
  EXPECT_EQ(r->List[0].ID, "h1");
  EXPECT_EQ(r->List[0].HandlerName, "a");
  EXPECT_EQ(r->List[0].Event, "e");
  EXPECT_EQ(r->List[0].Settings, Value(Object{{"_id", "s"}, {"x", 1}}));  // a record maps its own keys
  EXPECT_EQ(r->List[0].Type, "t");
  EXPECT_EQ(r->List[1].ID, "h2");
}

// Three records are seeded, and two of them have n equal to 2.
TEST_F(Model, QueriesAndPipelines) {
  Seed(kReport, Array{Object{{"_id", "a"}, {"n", 1}}, Object{{"_id", "b"}, {"n", 2}}, Object{{"_id", "c"}, {"n", 2}}});
  Value query = Object{{"filter", Object{{"n", 2}}}, {"withCount", true}, {"limit", 1}};
  auto q = stats().Query(ctx_, db_, query);
  ASSERT_TRUE(q) << q.error().Text();
  // withCount reports every match (2) while limit 1 keeps only the first in store order, "b".
  EXPECT_EQ(q->Count, 2);
  ASSERT_EQ(q->List.size(), 1u);
  EXPECT_EQ(q->List[0], Value(Object{{"id", "b"}, {"n", 2}}));
  // withoutBody still yields the count but leaves the list empty.
  Value limited = Object{{"filter", Object{{"n", 2}}}, {"withoutBody", true}};
  auto l = stats().QueryLimit(ctx_, db_, limited);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Count, 2);
  EXPECT_TRUE(l->List.empty());
  auto p = stats().FindPipeline(ctx_, db_, Array{Object{{"$match", Object{{"n", 1}}}}});
  ASSERT_TRUE(p);
  // FindPipeline's count is the number of records read, here the single match for n equal to 1.
  EXPECT_EQ(p->Count, 1);
  auto n = stats().FindCount(ctx_, Coll(std::string(kReport)), Array{});
  ASSERT_TRUE(n);
  // An empty pipeline counts the whole collection: a, b and c.
  EXPECT_EQ(*n, 3);
  Value bad = Object{{"filter", 1}};
  auto e = stats().Query(ctx_, db_, bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "filter格式不正确");
}

// Two records are seeded; the steps below run in order and each one builds on the state left by
// the last.
TEST_F(Model, UpdatesAndDeletes) {
  Seed(kReport, Array{Object{{"_id", "a"}, {"n", 1}}, Object{{"_id", "b"}, {"n", 2}}});
  ASSERT_TRUE(stats().Update(ctx_, db_, "a", Object{{"s", "x"}}));
  ASSERT_TRUE(stats().UpdateAllAny(ctx_, db_, kReport, Object{{"all", true}}));
  ASSERT_TRUE(stats().Replace(ctx_, db_, "b", Object{{"n", 3}}));
  ASSERT_TRUE(stats().UpdateMany(ctx_, db_, kReport, Object{{"n", 3}}, Object{{"$set", Object{{"m", 1}}}}));
  auto a = stats().Get(ctx_, db_, "a");
  ASSERT_TRUE(a);
  // Update and UpdateAllAny merge their fields into "a" and keep its n.
  EXPECT_EQ(*a, Value(Object{{"id", "a"}, {"n", 1}, {"s", "x"}, {"all", true}}));
  auto b = stats().Get(ctx_, db_, "b");
  ASSERT_TRUE(b);
  // Replace dropped the "all" that UpdateAllAny had set on "b", and UpdateMany then matched its
  // new n of 3 and added m.
  EXPECT_EQ(*b, Value(Object{{"id", "b"}, {"n", 3}, {"m", 1}}));
  ASSERT_TRUE(stats().Delete(ctx_, db_, "a"));
  ASSERT_TRUE(stats().DeleteMany(ctx_, db_, Object{{"n", 3}}));
  auto rest = stats().FindPipeline(ctx_, db_, Array{});
  ASSERT_TRUE(rest);
  // After deleting "a" by key and "b" through its n of 3, nothing is left in the collection.
  EXPECT_EQ(rest->Count, 0);
}

}  // namespace
}  // namespace dravik::internal::app::model
