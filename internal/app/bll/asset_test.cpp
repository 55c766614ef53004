/*
 * Tests the asset statistics path through computeStatistics with a canned API that records its
 * calls and a clock fixed at 19 May 2021 14:35:20. They cover the count reply when nothing is
 * computed, both history reply shapes, how the where lists are built, the id condition alone, and
 * how each failure is logged and returned.
 */
#include <gtest/gtest.h>

#include "internal/app/bll/statistics.h"
#include "service/logger/logger.h"
#include "tests/mocks/bll/bll_testing.h"
#include "tests/mocks/clock/clock_testing.h"
#include "tests/mocks/logger/logger_testing.h"

namespace dravik::internal::app::bll {
namespace {

using json::Array;
using json::Object;

class AssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<service::logger::CaptureWriter>();
    service::logger::SetOutput(log_);
    job_.bpmnProcessId = "proc-a";
  }
  void TearDown() override { service::logger::SetOutput(nullptr); }

  // The filter key "@#$in" reaches FindNodeQuery as "$in"; with false, the queryCompute field is
  // left out entirely.
  Result<json::Object> Compute(Value queryCompute, bool with = true) {
    Object data{{"selectType", "资产相关统计"}, {"query", Object{{"filter", Object{{"@#$in", "x"}}}}}};
    if (with) data.Set("queryCompute", std::move(queryCompute));
    const JobScope scope{ctx_, job_, api_, clock_};
    return computeStatistics(scope, "p1", data);
  }
  // The body sent to the data service.
  Value Posted() const {
    // Only the first PostQuery is read; Value() when there was none.
    for (const auto& c : api_.calls)
      if (c.op == "PostQuery") return *json::Parse(c.query);
    return Value();
  }
  size_t PostCalls() const {
    size_t n = 0;
    for (const auto& c : api_.calls) n += c.op == "PostQuery";
    return n;
  }

  Context ctx_ = Context::Background();
  // Wednesday 19 May 2021 14:35:20 in UTC+8.
  service::clock::FakeClock clock_{service::timex::Date(2021, 5, 19, 14, 35, 20).ToWall()};
  service::zeebe::ActivatedJob job_;
  testing::StatsApi api_;
  std::shared_ptr<service::logger::CaptureWriter> log_;
};

// Each case stops after the asset lookup: no asset, a null reply, or a compute list that is
// absent, not a list or empty all give the asset count.
TEST_F(AssetTest, NothingToComputeCountsTheAssets) {
  struct Case {
    const char* name;
    Value nodes;
    Value compute;
    bool with;
    const char* want;
  };
  const Value three = Array{Object{{"id", "a"}}, Object{{"id", "b"}}, Object{{"id", "c"}}};
  const Case cases[] = {
      {"no asset", Array(), Array{Object{{"name", "avg"}}}, true, R"({"count":0})"},
      {"no reply body", Value(), Array{Object{{"name", "avg"}}}, true, R"({"count":0})"},
      {"queryCompute absent", three, Value(), false, R"({"count":3})"},
      {"queryCompute an object", three, Object{{"name", "avg"}}, true, R"({"count":3})"},
      {"queryCompute empty", three, Array(), true, R"({"count":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The canned API keeps its calls across cases, so each case starts from none.
    api_.calls.clear();
    api_.nodeReply = c.nodes;
    auto r = Compute(c.compute, c.with);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*json::Marshal(*r), c.want);
    EXPECT_EQ(PostCalls(), 0u);
    ASSERT_FALSE(api_.calls.empty());
    EXPECT_EQ(api_.calls[0].op, "FindNodeQuery");
    EXPECT_EQ(api_.calls[0].query, R"({"filter":{"$in":"x"}})");
  }
}

// A list reply gives both count and results, as with [1,2]; an object reply gives only results.
TEST_F(AssetTest, HistoryRepliesGiveResults) {
  api_.nodeReply = Array{Object{{"id", "a"}}};
  api_.dataReply = Array{1, 2};
  auto list = Compute(Array{Object{{"name", "avg"}}});
  ASSERT_TRUE(list);
  EXPECT_EQ(*json::Marshal(*list), R"({"count":2,"results":[1,2]})");
  api_.dataReply = Object{{"avg", 1.5}};
  auto object = Compute(Array{Object{{"name", "avg"}}});
  ASSERT_TRUE(object);
  EXPECT_EQ(*json::Marshal(*object), R"({"results":{"avg":1.5}})");
}

TEST_F(AssetTest, WhereListsGetTheIdFilterAndTheTimeClauses) {
  api_.nodeReply = Array{Object{{"id", 7}},
                         Object{{"name", "no id"}},
                         Object{{"id", "b"}},
                         Object{{"id", "it's"}},
                         Object{{"id", "end\\"}},
                         Object{{"id", "b"}},
                         Value()};
  api_.dataReply = Array();
  // In the asset form 前3天 is rolling, Days(-3) to now, so 16 May to 19 May at 14:35:20. 前天 has no
  // count and logs; 前3个月 has the unknown unit 个月 and so an empty window.
  auto r = Compute(Array{
      Object{{"name", "a"}, {"where", Array{"x > 1", 3, Object{{"k", 1}}}}, {"time", "前3天"}},
      Object{{"name", "b"}, {"where", "dropped"}},
      Object{{"name", "c"}, {"time", "前天"}},
      Object{{"name", "d"}, {"time", "前3个月"}},
      Object{{"name", "e"}, {"time", 5}},
      "not a map",
  });
  ASSERT_TRUE(r) << r.error().Text();
  const std::string ids = R"( id = 'b'  or id = 'it\'s'  or id = 'end\\'  or id = 'b' )";
  const Value sent = Posted();
  ASSERT_TRUE(sent.IsArray());
  const Array& list = *sent.GetArray();
  ASSERT_EQ(list.size(), 6u);
  // The number and object conditions are dropped; the id condition follows the kept one and the
  // time clauses come last.
  EXPECT_EQ(*list[0].Find("where"),
            Value(Array{"x > 1", ids, "time >= '2021-05-16 14:35:20'", "time < '2021-05-19 14:35:20'"}));
  EXPECT_EQ(*list[0].Find("time"), Value("前3天"));  // still sent
  EXPECT_EQ(*list[1].Find("where"), Value(Array{ids}));
  EXPECT_EQ(*list[2].Find("where"), Value(Array{ids}));  // the number failure adds no clause
  // An empty window still adds both clauses, with empty bounds.
  EXPECT_EQ(*list[3].Find("where"), Value(Array{ids, "time >= ''", "time < ''"}));
  EXPECT_EQ(*list[4].Find("where"), Value(Array{ids}));
  EXPECT_EQ(list[5], Value("not a map"));
  bool logged = false;
  // The failed count of 前天 is logged with the job's process id.
  for (const auto& l : log_->Lines()) logged |= l.find("流程(proc-a)时间周期转数字失败:") != std::string::npos;
  EXPECT_TRUE(logged);
}

// A number as the first id leaves no leading "or": it is added only once the condition already has
// text.
TEST_F(AssetTest, IdFilterForms) {
  struct Case {
    const char* name;
    Array nodes;
    const char* want;
  };
  const Case cases[] = {
      {"none", Array{}, ""},
      {"no text id", Array{Object{{"id", 1}}, Object()}, ""},
      {"one", Array{Object{{"id", "a"}}}, " id = 'a' "},
      {"numeric first", Array{Object{{"id", 1}}, Object{{"id", "b"}}}, " id = 'b' "},
      {"two", Array{Object{{"id", "a"}}, Object{{"id", "b"}}}, " id = 'a'  or id = 'b' "},
  };
  for (const auto& c : cases) EXPECT_EQ(AssetIdFilter(c.nodes), c.want) << c.name;
}

// Node failures stop the job before any data query, and every failure is returned with its text
// and logged under its own heading.
TEST_F(AssetTest, FailuresAreLoggedAndReturned) {
  api_.nodeError = service::errors::New("core down");
  auto r = Compute(Array{Object()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "core down");
  EXPECT_NE(log_->Lines().back().find("查询资产列表失败:core down"), std::string::npos);
  EXPECT_EQ(PostCalls(), 0u);

  api_.nodeError.reset();
  api_.nodeReply = Object{{"id", "a"}};
  auto bad = Compute(Array{Object()});
  ASSERT_FALSE(bad);
  EXPECT_NE(log_->Lines().back().find("查询资产列表失败:json: cannot unmarshal object"), std::string::npos);
  api_.nodeReply = Array{Object{{"id", "a"}}, 1};
  auto element = Compute(Array{Object()});
  ASSERT_FALSE(element);
  EXPECT_EQ(element.error().Text(), "json: cannot unmarshal number 1 into value of type map[string]interface {}");
  EXPECT_EQ(PostCalls(), 0u);

  api_.nodeReply = Array{Object{{"id", "a"}}};
  api_.dataError = service::errors::New("data down");
  auto post = Compute(Array{Object()});
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().Text(), "data down");
  EXPECT_NE(log_->Lines().back().find("查询根据资产过滤后的历史聚合数据失败:data down"), std::string::npos);
}

}  // namespace
}  // namespace dravik::internal::app::bll
