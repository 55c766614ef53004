#include "internal/app/bll/service.h"

#include <gtest/gtest.h>

#include "service/logger/logger.h"
#include "tests/mocks/bll/bll_testing.h"
#include "tests/mocks/logger/logger_testing.h"
#include "tests/stand_ins/gateway/gateway.h"

namespace dravik::internal::app::bll {
namespace {

namespace gw = dravik::stand_ins::gateway;
using service::json::Array;

TEST(StatisticsWorker, AlarmJobCompletesWithItsCountUnderTheElementId) {
  auto log = std::make_shared<service::logger::CaptureWriter>();
  service::logger::SetOutput(log);
  auto gateway = gw::GatewayStandIn::Start({});
  ASSERT_TRUE(gateway) << gateway.error().Text();
  service::config::Zeebe section;
  section.GatewayAddress = (*gateway)->address();
  section.UsePlaintextConnection = true;
  auto zb = service::zeebe::NewZeebe(section, service::zeebe::Environment{});
  ASSERT_FALSE(zb.error) << zb.error->Text();

  auto api = std::make_shared<testing::StatsApi>();
  // Seven warnings give the count 7 in the completed variables.
  api->warnReply = Array{1, 2, 3, 4, 5, 6, 7};
  Stats stats;
  stats.StatsModel.ZBClient = zb.client;
  stats.APIClient = api;
  ASSERT_TRUE(stats.JobHandler());

  gw::NewJob alarm;
  alarm.type = "StatisticsNode";
  alarm.element_id = "stats_1";
  // The config header holds the node settings as JSON text inside JSON, and its selectType picks
  // the alarm kind.
  alarm.custom_headers = R"({"config":"{\"selectType\":\"报警相关统计\",\"query\":{\"filter\":{}}}"})";
  alarm.variables = R"({"#project":"p1"})";
  const int64_t ok = (*gateway)->CreateJob(alarm);
  gw::NewJob broken = alarm;
  broken.variables = R"({"other":1})";
  broken.retries = 2;
  const int64_t bad = (*gateway)->CreateJob(broken);
  gw::NewJob other = alarm;
  other.type = "OtherNode";
  const int64_t ignored = (*gateway)->CreateJob(other);

  auto done = (*gateway)->WaitForOutcome(ok, std::chrono::seconds(10));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, gw::JobState::kCompleted);
  // The result is filed under the job's element id. The alarm kind is not a history, so there is
  // no "results".
  EXPECT_EQ(done->completed_variables, R"({"#project":"p1","stats_1":{"count":7}})");
  auto failed = (*gateway)->WaitForOutcome(bad, std::chrono::seconds(10));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error_message, "未找到项目ID");
  // The engine hands the job out again while retries remain; the first fail asks for one fewer.
  const auto fails = (*gateway)->FailCalls();
  ASSERT_FALSE(fails.empty());
  EXPECT_EQ(fails[0].request.jobkey(), bad);
  // The job had retries 2, so the fail asks for 1.
  EXPECT_EQ(fails[0].request.retries(), 1);
  EXPECT_EQ((*gateway)->GetJob(ignored)->state, gw::JobState::kActivatable);

  const auto calls = (*gateway)->ActivateCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].request.type(), "StatisticsNode");
  EXPECT_EQ(calls[0].request.worker(), "default");
  // These are the worker's defaults: a 300000 ms job timeout, up to 32 jobs per activation and a
  // 10000 ms request timeout.
  EXPECT_EQ(calls[0].request.timeout(), 300000);
  EXPECT_EQ(calls[0].request.maxjobstoactivate(), 32);
  EXPECT_EQ(calls[0].request.requesttimeout(), 10000);
  zb.cleanup();
  service::logger::SetOutput(nullptr);
}

}  // namespace
}  // namespace dravik::internal::app::bll
