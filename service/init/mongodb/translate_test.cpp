/*
 * Unit tests of the two plan builders, run without a store. RunCases translates each case's query
 * and compares the pipeline through Ordered, so stage and key order count but number kinds do not.
 * It also checks count_only and count_stages and, where a case gives one, the query as translation
 * left it. CommonCases must give the same plans from both translators; the translator-specific
 * tests cover where joins, grouping and counting land; Failures checks each error text for both.
 */
#include "service/init/mongodb/translate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/util/json/json.h"

namespace dravik::service::mongodb {
namespace {

using json::Array;
using json::Object;

// JSON-like text of v in its members' insertion order (stage and sort key
// order matter); numbers in one form, whatever their kind.
std::string Ordered(const Value& v) {
  // Walks objects and arrays itself and hands only non-numeric scalars to Marshal.
  std::string out;
  if (const Object* o = v.GetObject()) {
    out += '{';
    for (const auto& m : *o) {
      // A comma goes before every member but the first, since out holds just "{" until then.
      if (out.size() > 1) out += ',';
      json::AppendString(out, m.key);
      out += ':' + Ordered(m.value);
    }
    return out + '}';
  }
  if (const Array* a = v.GetArray()) {
    out += '[';
    for (size_t i = 0; i < a->size(); ++i) out += (i ? "," : "") + Ordered((*a)[i]);
    return out + ']';
  }
  // Numbers of any kind go through AppendDouble, so a parsed 1.0 and an integer 1 print alike.
  if (auto n = v.Number()) {
    json::AppendDouble(out, *n);
    return out;
  }
  // Strings, booleans and null fall back to Marshal; "?" marks a value it cannot encode.
  auto text = json::Marshal(v);
  return text ? *text : "?";
}

// A parse failure is recorded as a test failure and yields a default Value, so the case goes on
// and fails on its comparisons.
Value MustParse(const char* text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

using Translator = Result<QueryPlan> (*)(Value&);

struct Case {
  const char* name;
  const char* query;
  const char* pipeline;
  bool count_only = false;
  // The defaults expect a plan that reads records without counting; a null query_after skips the
  // query check.
  std::optional<size_t> count_stages = std::nullopt;
  const char* query_after = nullptr;  // the consumed query, when it matters
};

// Each case gets a freshly parsed query, because the translators change the query they are given.
void RunCases(Translator translate, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value query = MustParse(c.query);
    auto plan = translate(query);
    ASSERT_TRUE(plan) << plan.error().Text();
    // Both sides go through Ordered, so whitespace and number form in the expected text do not
    // matter.
    EXPECT_EQ(Ordered(Value(plan->pipeline)), Ordered(MustParse(c.pipeline)));
    EXPECT_EQ(plan->count_only, c.count_only);
    EXPECT_EQ(plan->count_stages, c.count_stages);
    // The query is compared only when the case gives its expected state, such as a "sort" of
    // {"id": -1} left as {"_id": -1}.
    if (c.query_after) {
      EXPECT_EQ(Ordered(query), Ordered(MustParse(c.query_after)));
    }
  }
}

// The pieces both translators share, with the same expected pipelines.
const std::vector<Case>& CommonCases() {
  // Traces behind some cases: "no filter" still gets the default {"_id": 1} sort before skip,
  // limit and project. "without body counts the conditions" stops after the "$match", so "sort"
  // stays unrewritten and the bad "withCount" is never read. "with count counts before sort and
  // paging" gives count_stages 1, the single "$match". "key rewrites" maps "deviceId" to
  // "device._id" but keeps "requestId". "grouping needs a filter" leaves groupFields, groupBy and
  // group where they were.
  static const std::vector<Case> cases = {
      {"no filter", R"({"skip": 10, "limit": 5, "project": {"name": 1}})",
       R"([{"$sort": {"_id": 1}}, {"$skip": 10}, {"$limit": 5}, {"$project": {"name": 1}}])"},
      {"no filter: skip and limit untouched", R"({"skip": "x", "limit": {"a": 1}})",
       R"([{"$sort": {"_id": 1}}, {"$skip": "x"}, {"$limit": {"a": 1}}])"},
      {"empty sort gives no sort stage", R"({"filter": {}, "sort": {}})", "[]"},
      {"a sort that is not a document gives no sort stage", R"({"sort": [1]})", "[]"},
      {"sort by id", R"({"sort": {"id": -1}})", R"([{"$sort": {"_id": -1}}])", false, std::nullopt,
       R"({"sort": {"_id": -1}})"},
      {"sort keeps its key order", R"({"sort": {"b": 1, "id": -1, "a": 1}})",
       R"([{"$sort": {"b": 1, "_id": -1, "a": 1}}])"},
      {"without body counts the conditions",
       R"({"filter": {"name": "x"}, "withoutBody": true, "sort": {"id": 1}, "withCount": "ignored"})",
       R"([{"$match": {"name": "x"}}])", true, std::nullopt,
       R"({"filter": {"name": "x"}, "withoutBody": true, "sort": {"id": 1}, "withCount": "ignored"})"},
      {"without body false reads", R"({"withoutBody": false})", R"([{"$sort": {"_id": 1}}])"},
      {"with count counts before sort and paging", R"({"filter": {"name": "x"}, "withCount": true, "limit": 2})",
       R"([{"$match": {"name": "x"}}, {"$sort": {"_id": 1}}, {"$limit": 2}])", false, 1},
      {"with count false", R"({"filter": {"name": "x"}, "withCount": false})",
       R"([{"$match": {"name": "x"}}, {"$sort": {"_id": 1}}])"},
      {"modelId not grouped", R"({"filter": {"modelId": "m1"}})",
       R"([{"$match": {"model._id": "m1"}}, {"$sort": {"_id": 1}}])"},
      {"key rewrites",
       R"({"filter": {"id": "a", "deviceId": "d", "requestId": "r", "value.bpmnProcessId": "p", "Id": 1}})",
       R"([{"$match": {"_id": "a"}}, {"$match": {"device._id": "d"}}, {"$match": {"requestId": "r"}},
           {"$match": {"value.bpmnProcessId": "p"}}, {"$match": {"._id": 1}}, {"$sort": {"_id": 1}}])"},
      {"empty condition document is dropped", R"({"filter": {"status": {}, "name": "x"}})",
       R"([{"$match": {"name": "x"}}, {"$sort": {"_id": 1}}])", false, std::nullopt, R"({"filter": {"name": "x"}})"},
      {"emptied $or gives no stage", R"({"filter": {"$or": [{"a": {"$in": []}}]}})", R"([{"$sort": {"_id": 1}}])"},
      {"$or keeps what is left", R"({"filter": {"$or": [{"a": {"$in": []}}, {"b": 1}]}})",
       R"([{"$match": {"$or": [{"b": 1}]}}, {"$sort": {"_id": 1}}])"},
      {"empty $in gives the sentinel", R"({"filter": {"modelId": {"$in": []}}})",
       R"([{"$match": {"model._id": "dropBadValueEmptyArray"}}, {"$sort": {"_id": 1}}])"},
      {"sanitised nested keys", R"({"filter": {"owner": {"userId": "u", "tags": {"$in": ["x"]}}}})",
       R"([{"$match": {"owner": {"user._id": "u", "tags": {"$in": ["x"]}}}}, {"$sort": {"_id": 1}}])"},
      {"$lookup key is a join among the conditions", R"({"filter": {"a": 1, "$lookup": {"from": "m"}, "b": 2}})",
       R"([{"$match": {"a": 1}}, {"$lookup": {"from": "m"}}, {"$match": {"b": 2}}, {"$sort": {"_id": 1}}])"},
      {"grouping needs a filter",
       R"({"groupFields": {"total": {"$sum": 1}}, "groupBy": {"m": "$model"}, "group": {"_id": 1}})",
       R"([{"$sort": {"_id": 1}}])", false, std::nullopt,
       R"({"groupFields": {"total": {"$sum": 1}}, "groupBy": {"m": "$model"}, "group": {"_id": 1}})"},
      {"grouping without $lookups",
       R"({"filter": {"a": 1}, "groupFields": {"total": {"$sum": 1}}, "groupBy": {"m": "$model"}})",
       R"([{"$match": {"a": 1}}, {"$group": {"total": {"$sum": 1}, "_id": {"m": "$model"}}}, {"$sort": {"_id": 1}},
           {"$project": {"total": 1}}])",
       false, std::nullopt,
       R"({"filter": {"a": 1, "$lookups": [{"$project": {"total": 1}}, {"$group": {"total": {"$sum": 1}, "_id": {"m": "$model"}}}]}})"},
      {"grouping with empty $lookups",
       R"({"filter": {"$lookups": []}, "groupFields": {"total": {"$sum": 1}}, "groupBy": {"m": "$model"}})",
       R"([{"$group": {"total": {"$sum": 1}, "_id": {"m": "$model"}}}, {"$sort": {"_id": 1}}, {"$project": {"total": 1}}])"},
      {"group fields without groupBy group everything",
       R"({"filter": {}, "groupFields": {"t": {"$sum": 1}}, "project": {"name": 1}})",
       R"([{"$group": {"t": {"$sum": 1}, "_id": null}}, {"$sort": {"_id": 1}}, {"$project": {"name": 1, "t": 1}}])",
       false, std::nullopt,
       R"({"filter": {"$lookups": [{"$project": {"t": 1}}, {"$group": {"t": {"$sum": 1}, "_id": null}}]}, "project": {"name": 1, "t": 1}})"},
      {"a ready group loses its id", R"({"filter": {}, "group": {"_id": "$a", "id": 5, "n": {"$sum": 1}}})",
       R"([{"$group": {"_id": "$a", "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}])"},
      {"project that is not a document is handed on",
       R"({"filter": {}, "groupFields": {"t": {"$sum": 1}}, "project": 0})",
       R"([{"$group": {"t": {"$sum": 1}, "_id": null}}, {"$sort": {"_id": 1}}, {"$project": 0}])"},
  };
  // Built once and shared by both translators' tests.
  return cases;
}

// The same cases and expectations run through each translator, so a change to a shared Builder
// step must keep both passing.
TEST(FindFilterOldPlan, CommonCases) { RunCases(FindFilterOldPlan, CommonCases()); }
TEST(FindFilterLimitOldPlan, CommonCases) { RunCases(FindFilterLimitOldPlan, CommonCases()); }

// In "grouping with $lookups", PrepareGroup puts the "$group" ahead of l1 and l2 and JoinScan
// stops at it at once, so the "$match" comes first and the joins follow the group. In "ready group
// in $lookups", l1 joins before the conditions, "modelId" becomes "model" because a group was
// seen, and the "$project" element after the group is passed on inside a "$lookup" stage.
TEST(FindFilterOldPlan, JoinsBeforeConditions) {
  // The count-only case holds the condition, group and join stages, and "with count counts
  // grouping" counts two stages, the "$match" and the "$group", ahead of sort and skip.
  RunCases(
      FindFilterOldPlan,
      {
          {"modelId grouped",
           R"({"filter": {"modelId": "m1"}, "groupFields": {"total": {"$sum": 1}}, "groupBy": {"m": "$model"}})",
           R"([{"$match": {"model": "m1"}}, {"$group": {"total": {"$sum": 1}, "_id": {"m": "$model"}}}, {"$sort": {"_id": 1}},
           {"$project": {"total": 1}}])"},
          {"grouping with $lookups", R"({"filter": {"a": 1, "$lookups": [{"from": "l1"}, {"from": "l2"}]},
           "groupFields": {"total": {"$sum": 1}}, "groupBy": {"m": "$model"}})",
           R"([{"$match": {"a": 1}}, {"$group": {"total": {"$sum": 1}, "_id": {"m": "$model"}}}, {"$lookup": {"from": "l1"}},
           {"$lookup": {"from": "l2"}}, {"$sort": {"_id": 1}}, {"$project": {"total": 1}}])"},
          {"grouping after a projection element",
           R"({"filter": {"$lookups": [{"$project": {"name": 1}}, {"from": "l1"}]},
           "groupFields": {"total": {"$sum": 1}}})",
           R"([{"$group": {"total": {"$sum": 1}, "_id": null}}, {"$lookup": {"from": "l1"}}, {"$sort": {"_id": 1}},
           {"$project": {"name": 1, "total": 1}}])"},
          {"joins and projection without grouping",
           R"({"filter": {"$lookups": [{"from": "l1"}, {"$project": {"a": 1}}], "x": 1}})",
           R"([{"$lookup": {"from": "l1"}}, {"$match": {"x": 1}}, {"$sort": {"_id": 1}}, {"$project": {"a": 1}}])"},
          {"ready group in $lookups",
           R"({"filter": {"$lookups": [{"from": "l1"}, {"$group": {"_id": "$k"}}, {"$project": {"p": 1}}], "modelId": "m"}})",
           R"([{"$lookup": {"from": "l1"}}, {"$match": {"model": "m"}}, {"$group": {"_id": "$k"}}, {"$lookup": {"$project": {"p": 1}}},
           {"$sort": {"_id": 1}}])"},
          {"without body counts joins, conditions and grouping", R"({"filter": {"a": 1, "$lookups": [{"from": "l1"}]},
           "groupFields": {"t": {"$sum": 1}}, "withoutBody": true})",
           R"([{"$match": {"a": 1}}, {"$group": {"t": {"$sum": 1}, "_id": null}}, {"$lookup": {"from": "l1"}}])", true},
          {"with count counts grouping",
           R"({"filter": {"a": 1}, "groupFields": {"t": {"$sum": 1}}, "withCount": true, "skip": 1})",
           R"([{"$match": {"a": 1}}, {"$group": {"t": {"$sum": 1}, "_id": null}}, {"$sort": {"_id": 1}}, {"$skip": 1},
           {"$project": {"t": 1}}])",
           false, 2},
          {"hasForeignKey is not read",
           R"({"filter": {"a": 1}, "hasForeignKey": true, "queryLookupList": [{"from": "j"}]})",
           R"([{"$match": {"a": 1}}, {"$sort": {"_id": 1}}])"},
      });
}

// Without "sortFirst", the "queryLookupList" joins come before the "$match"; with it, they come
// after. A non-boolean "sortFirst" counts as false, and a non-boolean "hasForeignKey" drops those
// joins entirely. "late joins" puts l1 and the "$project" after "$limit".
TEST(FindFilterLimitOldPlan, JoinsAfterPaging) {
  // In "grouped joins twice", l1 and l2 follow the group and are appended again by LateJoins after
  // the sort. The count-only cases stop before FindGroup, so neither their group nor a bad
  // "$lookups" string is read.
  RunCases(
      FindFilterLimitOldPlan,
      {
          {"modelId grouped keeps its join key",
           R"({"filter": {"modelId": "m1"}, "groupFields": {"total": {"$sum": 1}}, "groupBy": {"m": "$model"}})",
           R"([{"$match": {"model._id": "m1"}}, {"$group": {"total": {"$sum": 1}, "_id": {"m": "$model"}}}, {"$sort": {"_id": 1}},
           {"$project": {"total": 1}}])"},
          {"hasForeignKey with sortFirst", R"({"filter": {"a": 1}, "hasForeignKey": true, "sortFirst": true,
           "queryLookupList": [{"from": "j1"}, {"from": "j2"}]})",
           R"([{"$match": {"a": 1}}, {"$lookup": {"from": "j1"}}, {"$lookup": {"from": "j2"}}, {"$sort": {"_id": 1}}])"},
          {"hasForeignKey without sortFirst",
           R"({"filter": {"a": 1}, "hasForeignKey": true, "queryLookupList": [{"from": "j1"}]})",
           R"([{"$lookup": {"from": "j1"}}, {"$match": {"a": 1}}, {"$sort": {"_id": 1}}])"},
          {"sortFirst not a boolean",
           R"({"filter": {"a": 1}, "hasForeignKey": true, "sortFirst": 1, "queryLookupList": [{"from": "j1"}]})",
           R"([{"$lookup": {"from": "j1"}}, {"$match": {"a": 1}}, {"$sort": {"_id": 1}}])"},
          {"hasForeignKey not a boolean",
           R"({"filter": {"a": 1}, "hasForeignKey": "true", "queryLookupList": [{"from": "j1"}]})",
           R"([{"$match": {"a": 1}}, {"$sort": {"_id": 1}}])"},
          {"queryLookupList not an array",
           R"({"filter": {"a": 1}, "hasForeignKey": true, "queryLookupList": {"from": "j1"}})",
           R"([{"$match": {"a": 1}}, {"$sort": {"_id": 1}}])"},
          {"hasForeignKey without filter",
           R"({"hasForeignKey": true, "queryLookupList": [{"from": "j1"}], "limit": 1})",
           R"([{"$lookup": {"from": "j1"}}, {"$sort": {"_id": 1}}, {"$limit": 1}])"},
          {"late joins", R"({"filter": {"a": 1, "$lookups": [{"from": "l1"}, {"$project": {"p": 1}}]}, "limit": 3})",
           R"([{"$match": {"a": 1}}, {"$sort": {"_id": 1}}, {"$limit": 3}, {"$lookup": {"from": "l1"}}, {"$project": {"p": 1}}])"},
          {"grouped joins twice",
           R"({"filter": {"$lookups": [{"from": "l1"}, {"from": "l2"}]}, "groupFields": {"total": {"$sum": 1}},
           "groupBy": {"m": "$model"}})",
           R"([{"$group": {"total": {"$sum": 1}, "_id": {"m": "$model"}}}, {"$lookup": {"from": "l1"}}, {"$lookup": {"from": "l2"}},
           {"$sort": {"_id": 1}}, {"$lookup": {"from": "l1"}}, {"$lookup": {"from": "l2"}}, {"$project": {"total": 1}}])"},
          {"without body counts the leading stages only", R"({"filter": {"a": 1, "$lookups": [{"from": "l1"}]},
           "groupFields": {"t": {"$sum": 1}}, "hasForeignKey": true, "queryLookupList": [{"from": "j"}], "withoutBody": true})",
           R"([{"$lookup": {"from": "j"}}, {"$match": {"a": 1}}])", true},
          {"without body ignores a bad $lookups", R"({"filter": {"a": 1, "$lookups": "bad"}, "withoutBody": true})",
           R"([{"$match": {"a": 1}}])", true},
          {"with count counts grouping but not late joins",
           R"({"filter": {"a": 1, "$lookups": [{"from": "l1"}]}, "withCount": true, "limit": 3})",
           R"([{"$match": {"a": 1}}, {"$sort": {"_id": 1}}, {"$limit": 3}, {"$lookup": {"from": "l1"}}])", false, 1},
      });
}

TEST(Translators, Failures) {
  struct Failure {
    const char* name;
    const char* query;
    const char* message;
    // Whether Verbose differs from Text: the cases expect this for the errors made with
    // errors::New, but not for the formatted "$project" error.
    bool with_stack;
  };
  // The format text filled with "$lookups", followed by the not-a-document text.
  const std::string project_error = "$lookups的关联查询时内部project格式错误，值不是文档";
  // "filter null" counts as a present filter of the wrong type, not as no filter. The
  // "withoutBody" and "withCount" cases have no filter, so they fail at the count step.
  const std::vector<Failure> cases = {
      {"filter not a document", R"({"filter": [1]})", "filter格式不正确", true},
      {"filter null", R"({"filter": null})", "filter格式不正确", true},
      {"$lookups not an array", R"({"filter": {"$lookups": {"from": "x"}}})", "$lookups的值数据格式不正确", true},
      {"$lookups element not a document", R"({"filter": {"$lookups": [1]}})", "$lookups的值数据格式不正确", true},
      {"projection not a document", R"({"filter": {"$lookups": [{"$project": 1}]}})", project_error.c_str(), false},
      {"withoutBody not a boolean", R"({"withoutBody": "yes"})", "withoutBody格式不正确", true},
      {"withCount not a boolean", R"({"withCount": 1})", "withCount格式不正确", true},
  };
  // ASSERT_FALSE ends the whole test at the first translator that unexpectedly succeeds.
  for (Translator t : {FindFilterOldPlan, FindFilterLimitOldPlan}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Value query = MustParse(c.query);
      auto plan = t(query);
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().Text(), c.message);
      EXPECT_EQ(plan.error().Verbose() != plan.error().Text(), c.with_stack);
    }
  }
}

}  // namespace
}  // namespace dravik::service::mongodb
