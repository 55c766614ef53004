#include "internal/app/bll/statistics.h"

#include <gtest/gtest.h>

#include "service/logger/logger.h"
#include "tests/mocks/bll/bll_testing.h"
#include "tests/mocks/logger/logger_testing.h"

namespace dravik::internal::app::bll {
namespace {

using json::Array;
using json::Object;

class StatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<service::logger::CaptureWriter>();
    service::logger::SetOutput(log_);
    job_.bpmnProcessId = "proc-1";
  }
  void TearDown() override { service::logger::SetOutput(nullptr); }

  Result<json::Object> Compute(const Value& data) {
    const JobScope scope{ctx_, job_, api_};
    return computeStatistics(scope, "p1", data);
  }
  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> out;
    for (const auto& l : log_->Lines())
      if (l.find("level=error") != std::string::npos) out.push_back(l);
    return out;
  }

  Context ctx_ = Context::Background();
  service::zeebe::ActivatedJob job_;
  testing::StatsApi api_;
  std::shared_ptr<service::logger::CaptureWriter> log_;
};

TEST_F(StatisticsTest, AlarmQueryReachesTheWarningServiceWithDollars) {
  api_.warnReply = Array{1, 2, 3, 4, 5, 6, 7};
  auto r = Compute(Object{{"selectType", "报警相关统计"},
                          {"query", Object{{"filter", Object{{"@#$or", Array{"@#$x", "a@#$@#$b"}}}}}},
                          {"queryCompute", Array{"@#$keep"}}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*json::Marshal(*r), R"({"count":7})");
  ASSERT_EQ(api_.calls.size(), 1u);
  EXPECT_EQ(api_.calls[0].op, "FindWarnQuery");
  EXPECT_FALSE(api_.calls[0].archive);
  EXPECT_EQ(api_.calls[0].query, R"({"filter":{"$or":["$x","a$$b"]}})");
  EXPECT_EQ(api_.calls[0].headers, (service::api::Headers{{"x-request-project", "p1"}}));
}

TEST_F(StatisticsTest, ResultMapForEachReply) {
  struct Case {
    const char* name;
    Value reply;
    const char* want;
  };
  const Case cases[] = {
      {"list of seven", Array{1, 2, 3, 4, 5, 6, 7}, R"({"count":7})"},
      {"empty list", Array(), R"({"count":0})"},
      {"object", Object{{"total", 3}}, "{}"},
      {"no body", Value(), "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.warnReply = c.reply;
    auto r = Compute(Object{{"selectType", "报警相关统计"}, {"query", Object()}});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*json::Marshal(*r), c.want);
  }
}

TEST_F(StatisticsTest, OtherSelectionsComputeNothing) {
  for (const char* kind : {"报警相关统计 ", "", "alarm", "报警"}) {
    auto r = Compute(Object{{"selectType", kind}, {"query", Object()}});
    ASSERT_TRUE(r) << kind;
    EXPECT_TRUE(r->empty());
  }
  auto none = Compute(Object{{"query", Object()}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(api_.calls.empty());
}

TEST_F(StatisticsTest, FailuresAndTheirLines) {
  struct Case {
    const char* name;
    Value data;
    const char* line;  // the error line, or null for none
  };
  const Case cases[] = {
      {"query is a list", Object{{"selectType", "报警相关统计"}, {"query", Array{1}}}, "流程中解序列化过滤参数失败:"},
      {"query is a text", Object{{"selectType", "报警相关统计"}, {"query", "x"}}, "流程中解序列化过滤参数失败:"},
      {"configuration is a text", Value("{\"selectType\":1}"), nullptr},
      {"selectType is a number", Object{{"selectType", 5}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = ErrorLines().size();
    auto r = Compute(c.data);
    ASSERT_FALSE(r);
    const auto lines = ErrorLines();
    if (c.line == nullptr) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_NE(lines.back().find(c.line), std::string::npos) << lines.back();
    }
  }
  api_.warnError = service::errors::New("warning service down");
  auto r = Compute(Object{{"selectType", "报警相关统计"}, {"query", Object()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "warning service down");
  EXPECT_NE(ErrorLines().back().find("查询报警聚合数据失败:warning service down"), std::string::npos);
}

TEST_F(StatisticsTest, NullQueryIsSentAsNull) {
  auto r = Compute(Object{{"selectType", "报警相关统计"}});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(api_.calls.size(), 1u);
  EXPECT_EQ(api_.calls[0].query, "null");
}

}  // namespace
}  // namespace dravik::internal::app::bll
