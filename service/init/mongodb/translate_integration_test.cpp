// The translators against the MongoDB-protocol stand-in: seeded records,
// expected records and counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/init/mongodb/error.h"
#include "service/init/mongodb/operations.h"
#include "service/init/mongodb/translate.h"
#include "service/util/json/json.h"
#include "tests/mocks/mongodb/mongodb_testing.h"

namespace dravik::service::mongodb {
namespace {

class Translate : public testing::MongoTest {
 protected:
  // Seeding is skipped when the base fixture has skipped the test or failed fatally, so no records
  // are inserted in that case.
  void SetUp() override {
    testing::MongoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Three reports: r1 and r3 have status 1, r1 and r2 belong to model m1, and r3 to m2. The
    // expected counts below follow from these.
    Seed("report", R"([
      {"_id": "r1", "name": "a", "status": 1, "model": {"_id": "m1"}},
      {"_id": "r2", "name": "b", "status": 2, "model": {"_id": "m1"}},
      {"_id": "r3", "name": "c", "status": 1, "model": {"_id": "m2"}}])");
    Seed("model", R"([{"_id": "m1", "title": "one"}, {"_id": "m2", "title": "two"}])");
  }

  void Seed(const std::string& coll, const char* records) {
    auto list = json::Parse(records);
    ASSERT_TRUE(list);
    auto r = InsertMany(ctx_, Coll(coll), *list->GetArray());
    ASSERT_TRUE(r) << r.error().Text();
  }

  const Context ctx_ = Context::Background();
};

// The parsed query with whole numbers as integers, as typed callers send
// them: the stand-in refuses a "$limit" of 1.0, which a server takes.
Value Query(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  if (!v) return Value();
  auto integral = [](auto& self, Value& x) -> void {
    // Only values whose double equals their integer truncation are converted: 1.0 becomes 1, while
    // 1.5 stays a double. Objects and arrays are walked recursively through the self-passing
    // lambda.
    if (const double* d = x.GetDouble(); d != nullptr && *d == static_cast<double>(static_cast<int64_t>(*d))) {
      x = static_cast<int64_t>(*d);
    } else if (json::Object* o = x.GetObject()) {
      for (auto& m : *o) self(self, m.value);
    } else if (json::Array* a = x.GetArray()) {
      for (auto& e : *a) self(self, e);
    }
  };
  integral(integral, *v);
  return *v;
}

using Translator = Result<int64_t> (*)(const Context&, const Collection&, json::Array&, Value&);

struct Case {
  const char* name;
  Translator translate;
  const char* query;
  const char* records;  // null: the result list is left untouched
  int64_t count;
};

TEST_F(Translate, RecordsAndCounts) {
  // Worked counts: status 1 matches r1 and r3, so "withCount" gives 2 though "limit" 1 returns
  // only r1. Grouping by model gives m1 with total 2 and m2 with total 1, and the count is 2
  // groups because the "$group" stage is among the counted stages. With "skip" 1 on the "$in"
  // case, both matches are counted but only r3 is read.
  const std::vector<Case> cases = {
      {"conditions, count before paging", FindFilterOld, R"({"filter": {"status": 1}, "withCount": true, "limit": 1})",
       R"([{"id": "r1", "name": "a", "status": 1, "model": {"id": "m1"}}])", 2},
      {"modelId and sort by id", FindFilterOld,
       R"({"filter": {"modelId": "m1"}, "sort": {"id": -1}, "project": {"name": 1}})",
       R"([{"id": "r2", "name": "b"}, {"id": "r1", "name": "a"}])", 0},
      {"id condition", FindFilterLimitOld, R"({"filter": {"id": "r3"}, "project": {"name": 1}})",
       R"([{"id": "r3", "name": "c"}])", 0},
      {"only the count", FindFilterOld, R"({"filter": {"modelId": "m1"}, "withoutBody": true})", nullptr, 2},
      {"only the count, nothing matches", FindFilterLimitOld, R"({"filter": {"name": "zz"}, "withoutBody": true})",
       nullptr, 0},
      {"empty $in matches nothing", FindFilterOld, R"({"filter": {"modelId": {"$in": []}}, "withCount": true})", "[]",
       0},
      {"$in", FindFilterOld,
       R"({"filter": {"name": {"$in": ["a", "c"]}}, "skip": 1, "withCount": true, "project": {"name": 1}})",
       R"([{"id": "r3", "name": "c"}])", 2},
      {"grouping counts groups", FindFilterOld,
       R"({"filter": {}, "groupFields": {"total": {"$sum": 1}}, "groupBy": {"m": "$model._id"}, "withCount": true})",
       R"([{"id": {"m": "m1"}, "total": 2}, {"id": {"m": "m2"}, "total": 1}])", 2},
      {"grouped modelId in FindFilterOld", FindFilterOld,
       R"({"filter": {"modelId": {"_id": "m2"}}, "groupFields": {"total": {"$sum": 1}}, "groupBy": {"m": "$model._id"}})",
       R"([{"id": {"m": "m2"}, "total": 1}])", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value query = Query(c.query);
    // The list starts with a marker element. Count-only cases expect it still there, and the other
    // cases expect it gone, so a read replaces the list rather than appending to it.
    json::Array result{Value("untouched")};
    auto n = c.translate(ctx_, Coll("report"), result, query);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, c.count);
    const Value want = c.records ? *json::Parse(c.records) : Value(json::Array{Value("untouched")});
    // Parsed numbers are doubles; the store gives integers back.
    EXPECT_EQ(json::Marshal(Value(result)).value(), json::Marshal(want).value());
  }
}

TEST_F(Translate, Joins) {
  // The same join spec against the "model" collection is spliced into each query in place of every
  // "JOIN" token.
  const char* join = R"({"from": "model", "localField": "model._id", "foreignField": "_id", "as": "models"})";
  // In "join after paging", the count of 2 comes from the "$match" alone. The one-record page, r1,
  // is then joined and projected, so only its model title appears.
  const std::vector<Case> cases = {
      {"join before the conditions", FindFilterOld,
       R"({"filter": {"$lookups": [JOIN, {"$project": {"name": 1, "models.title": 1}}], "models.title": "two"}})",
       R"([{"id": "r3", "name": "c", "models": [{"title": "two"}]}])", 0},
      {"join after paging", FindFilterLimitOld,
       R"({"filter": {"status": 1, "$lookups": [JOIN, {"$project": {"name": 1, "models.title": 1}}]}, "limit": 1, "withCount": true})",
       R"([{"id": "r1", "name": "a", "models": [{"title": "one"}]}])", 2},
      {"foreign key join before the conditions", FindFilterLimitOld,
       R"({"filter": {"models.title": "one"}, "hasForeignKey": true, "queryLookupList": [JOIN], "project": {"name": 1}, "withCount": true})",
       R"([{"id": "r1", "name": "a"}, {"id": "r2", "name": "b"}])", 2},
      {"foreign key join after the conditions", FindFilterLimitOld,
       R"({"filter": {"name": "b"}, "hasForeignKey": true, "sortFirst": true, "queryLookupList": [JOIN], "project": {"models.title": 1}})",
       R"([{"id": "r2", "models": [{"title": "one"}]}])", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.query;
    // find restarts from the beginning each time; this ends because the spliced spec contains no
    // "JOIN" token.
    for (size_t at; (at = text.find("JOIN")) != std::string::npos;) text.replace(at, 4, join);
    Value query = Query(text);
    json::Array result;
    auto n = c.translate(ctx_, Coll("report"), result, query);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, c.count);
    EXPECT_EQ(json::Marshal(Value(result)).value(), json::Marshal(*json::Parse(c.records)).value());
  }
}

TEST_F(Translate, StoreErrorsComeBackUnchanged) {
  // A join spec with none of the usual keys is rejected by the store. With "withCount" true, the
  // failure comes from the count call, and the error must keep its StoreError type.
  auto query = json::Parse(R"({"filter": {"$lookups": [{"bogus": 1}]}, "withCount": true})");
  ASSERT_TRUE(query);
  json::Array result;
  auto n = FindFilterOld(ctx_, Coll("report"), result, *query);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().As<StoreError>(), nullptr) << n.error().Text();
}

}  // namespace
}  // namespace dravik::service::mongodb
