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

// Wednesday 19 May 2021 14:35:20 in UTC+8.
const service::clock::FakeClock& Clock() {
  static const service::clock::FakeClock clock{service::timex::Date(2021, 5, 19, 14, 35, 20).ToWall()};
  return clock;
}

std::string Rewritten(const std::string& filter, const ColumnMap& columns = {}) {
  Value f = *json::Parse(filter);
  rewriteFilterTimes(*f.GetObject(), columns, service::timex::Now(Clock()), "proc", Clock());
  return *json::Marshal(f);
}

constexpr const char* kToday = R"({"$gte":"2021-05-19 00:00:00","$lt":"2021-05-20 00:00:00"})";

std::string WithToday(std::string pattern) {
  for (size_t at; (at = pattern.find("TODAY")) != std::string::npos;) pattern.replace(at, 5, kToday);
  return pattern;
}

TEST(RewriteFilterTimes, LevelsKeysAndValues) {
  ColumnMap columns;
  columns["due"].Format = "date";
  columns["createTime"].Format = "";  // a column without a format is not time-bearing
  struct Case {
    const char* name;
    const char* filter;
    std::string want;
  };
  const Case cases[] = {
      {"creation time as a column without a format", R"({"createTime":"今天"})", R"({"createTime":"今天"})"},
      {"modification time", R"({"modifyTime":"今天"})", WithToday(R"({"modifyTime":TODAY})")},
      {"column with a format", R"({"due":"今天"})", WithToday(R"({"due":TODAY})")},
      {"operands", R"({"due":{"$gte":"2021-05-01","$lt":5}})", R"({"due":{"$gte":"2021-05-01 00:00:00","$lt":5}})"},
      {"window under an operator", R"({"due":{"$gte":"今天"}})", WithToday(R"({"due":{"$gte":TODAY}})")},
      {"list operand untouched", R"({"due":{"$in":["今天"]}})", R"({"due":{"$in":["今天"]}})"},
      {"letter case", R"({"CreateTime":"今天"})", R"({"CreateTime":"今天"})"},
      {"unreadable stays", R"({"due":"一个词"})", R"({"due":"一个词"})"},
      {"empty setting", R"({"due":""})", R"({"due":""})"},
      {"other key", R"({"name":"今天"})", R"({"name":"今天"})"},
      {"and at the top is not walked", R"({"$and":[{"due":"今天"}]})", R"({"$and":[{"due":"今天"}]})"},
      {"or element", R"({"$or":[{"due":"今天"},1,"x",[{"due":"今天"}]]})",
       WithToday(R"({"$or":[{"due":TODAY},1,"x",[{"due":"今天"}]]})")},
      {"and inside or", R"({"$or":[{"$and":[{"due":"今天"},2]}]})",
       WithToday(R"({"$or":[{"$and":[{"due":TODAY},2]}]})")},
      {"or inside and inside or", R"({"$or":[{"$and":[{"$or":[{"due":"今天"}]}]}]})",
       R"({"$or":[{"$and":[{"$or":[{"due":"今天"}]}]}]})"},
      {"or inside or", R"({"$or":[{"$or":[{"due":"今天"}]}]})", R"({"$or":[{"$or":[{"due":"今天"}]}]})"},
      {"or not a list", R"({"$or":{"due":"今天"}})", R"({"$or":{"due":"今天"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rewritten(c.filter, columns), c.want);
  }
  EXPECT_EQ(Rewritten(R"({"createTime":"今天"})"), WithToday(R"({"createTime":TODAY})"));
}

class WorksheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<service::logger::CaptureWriter>();
    service::logger::SetOutput(log_);
  }
  void TearDown() override { service::logger::SetOutput(nullptr); }

  Result<json::Object> Compute(Value query, TableReader tables) {
    const JobScope scope{ctx_, job_, api_, Clock(), std::move(tables)};
    return computeStatistics(scope, "p1",
                             Object{{"selectType", "工作表相关统计"},
                                    {"table", Object{{"id", "ws1"}, {"name", "wrong_name"}}},
                                    {"query", std::move(query)}});
  }

  Context ctx_ = Context::Background();
  service::zeebe::ActivatedJob job_;
  testing::StatsApi api_;
  std::shared_ptr<service::logger::CaptureWriter> log_;
};

TableReader Schema(std::string record) {
  return [record = std::move(record)](const Context&, std::string_view project, std::string_view id,
                                      Value& out) -> Result<void> {
    if (project != "p1" || id != "ws1") return service::errors::Plain("unexpected read");
    out = *json::Parse(record);
    return {};
  };
}

TEST_F(WorksheetTest, QueryIsSentWithItsFilterResolved) {
  api_.extReply = Array{1, 2, 3};
  auto r = Compute(Object{{"filter", Object{{"due", "今天"}, {"createTime", "今天"}}}, {"limit", 10}},
                   Schema(R"({"schema":{"properties":{"d":{"type":"string","key":"due","format":"date"}}}})"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*json::Marshal(*r), R"({"count":3})");
  ASSERT_EQ(api_.calls.size(), 1u);
  EXPECT_EQ(api_.calls[0].op, "FindExtQuery");
  EXPECT_EQ(api_.calls[0].table, "wrong_name");  // the schema by id, the records by name
  EXPECT_EQ(api_.calls[0].query, WithToday(R"({"filter":{"createTime":TODAY,"due":TODAY},"limit":10})"));
}

TEST_F(WorksheetTest, RepliesAndQueriesWithoutAFilter) {
  struct Case {
    const char* name;
    Value query;
    Value reply;
    const char* sent;
    const char* want;
  };
  const Case cases[] = {
      {"no filter", Object{{"limit", 1}}, Object{{"total", 1}}, R"({"limit":1})", "{}"},
      {"filter a list", Object{{"filter", Array{"今天"}}}, Array(), R"({"filter":["今天"]})", R"({"count":0})"},
      {"filter a text", Object{{"filter", "今天"}}, Array{1}, R"({"filter":"今天"})", R"({"count":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.calls.clear();
    api_.extReply = c.reply;
    auto r = Compute(c.query, Schema("{}"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(api_.calls.at(0).query, c.sent);
    EXPECT_EQ(*json::Marshal(*r), c.want);
  }
}

TEST_F(WorksheetTest, FailuresAreLoggedAndReturned) {
  auto r = Compute(Object(), [](const Context&, std::string_view, std::string_view, Value&) -> Result<void> {
    return service::errors::Plain("cache down");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cache down");
  EXPECT_NE(log_->Lines().back().find("流程中解析工作表字段失败:cache down"), std::string::npos);
  EXPECT_TRUE(api_.calls.empty());

  api_.extError = service::errors::New("ext down");
  auto s = Compute(Object(), Schema("{}"));
  ASSERT_FALSE(s);
  EXPECT_NE(log_->Lines().back().find("查询工作表聚合数据失败:ext down"), std::string::npos);
}

}  // namespace
}  // namespace dravik::internal::app::bll
