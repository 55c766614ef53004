// Fault and bad-input tests, end to end: the real dravik binary against servers that go away
// and come back, a gateway that refuses calls, a platform that is slow or broken, and jobs and
// configuration files that are malformed. Each test checks that nothing is lost (every job it
// made is completed with the right result or failed with a message, or left activated for the
// engine's time-out, never completed wrongly) and that the process still serves afterwards.
// Servers that a test stops are its own, on ports of its own; the shared ones are only used.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/errors/errors.h"
#include "service/init/mongodb/client.h"
#include "service/util/json/json.h"
#include "service/util/strings/strings.h"
#include "tests/e2e/child.h"
#include "tests/e2e/config_file.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/own_server.h"
#include "tests/mocks/env/env_testing.h"
#include "tests/mocks/mongodb/mongodb_testing.h"
#include "tests/mocks/mq/mq_testing.h"
#include "tests/mocks/redisdb/redisdb_testing.h"
#include "tests/stand_ins/gateway/gateway.h"
#include "tests/stand_ins/platform/platform.h"

namespace dravik::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = service::json;
namespace gw = stand_ins::gateway;
namespace pf = stand_ins::platform;
using namespace std::chrono_literals;
using dravik::testing::HostPort;
using dravik::testing::UnusedPort;
using service::Context;
using service::redisdb::testing::Env;

// Long enough for a job's retries through a back-off of a few seconds.
constexpr auto kSettleTimeout = 20s;

// The result filed under the element id of a completed job, as compact JSON.
std::string ResultOf(const gw::Job& job) {
  auto vars = json::Parse(job.completed_variables);
  if (!vars || vars->GetObject() == nullptr) return "<not an object: " + job.completed_variables + ">";
  return Compact(vars->GetObject()->Find(kElement));
}

// The platform's usual reply to an alarm query, which kAlarmResult counts.
pf::Reply SevenAlarms() {
  return {.status = 200,
          .body = R"([{"id":"w1"},{"id":"w2"},{"id":"w3"},{"id":"w4"},{"id":"w5"},{"id":"w6"},{"id":"w7"}])",
          .delay = {},
          .close_connection = false};
}

// The end of a long text, for a failure's message.
std::string Last200(const std::string& s) { return s.substr(s.size() - std::min<size_t>(s.size(), 200)); }

// Passes when `s` started and listens.
::testing::AssertionResult Started(OwnServer& s) {
  auto r = s.Start();
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().Text();
}

struct JobSpec {
  std::string headers;  // the custom headers as sent
  std::string variables;
  int32_t retries = 3;
};

class FaultTest : public ServiceTest {
 protected:
  FaultTest() : ServiceTest("fault") {}

  void TearDown() override {
    child_.reset();
    for (auto& s : servers_) s->Stop();
    ServiceTest::TearDown();
  }

  OwnServer& AddServer(std::string name, std::vector<std::string> argv, int port) {
    servers_.push_back(std::make_unique<OwnServer>(std::move(name), std::move(argv), dir_, port));
    return *servers_.back();
  }

  JobSpec Spec(const char* node_config, int32_t retries = 3) const {
    return {*json::Marshal(json::Value(json::Object{{"config", node_config}})),
            *json::Marshal(json::Value(json::Object{{"#project", project_}, {"input", 1}})), retries};
  }
  int64_t CreateJob(const JobSpec& spec) {
    gw::NewJob job;
    job.type = kJobType;
    job.custom_headers = spec.headers;
    job.variables = spec.variables;
    job.retries = spec.retries;
    job.element_id = kElement;
    return gateway_->CreateJob(job);
  }

  // The job once it is completed or an incident (failed with no retries left).
  std::optional<gw::Job> Settled(int64_t key, std::chrono::milliseconds timeout = kSettleTimeout) const {
    std::optional<gw::Job> job;
    gw::GatewayStandIn::WaitFor(
        [&] {
          job = gateway_->GetJob(key);
          return job && (job->state == gw::JobState::kCompleted || job->state == gw::JobState::kIncident);
        },
        timeout);
    return job;
  }

  // Nothing lost: every job settles, completed with `want` or an incident with a fail message;
  // a job failed on the way also carries its message. Returns how many completed.
  int ExpectNothingLost(const std::vector<std::pair<int64_t, std::string>>& jobs) {
    int completed = 0;
    for (const auto& [key, want] : jobs) {
      SCOPED_TRACE("job " + std::to_string(key));
      const auto job = Settled(key);
      if (!job) {
        ADD_FAILURE() << "no such job";
        continue;
      }
      if (job->state == gw::JobState::kCompleted) {
        ++completed;
        EXPECT_EQ(ResultOf(*job), want);
      } else {
        EXPECT_EQ(job->state, gw::JobState::kIncident) << gw::StateName(job->state) << "\n" << child_->Stderr();
        EXPECT_FALSE(job->error_message.empty());
      }
      if (job->failures > 0) {
        EXPECT_FALSE(job->error_message.empty());
      }
    }
    return completed;
  }

  // A fresh job, with retries to spare for connections that come back, completes rightly.
  void ExpectServes(const char* node_config = kAlarmConfig, const char* want = kAlarmResult) {
    const int64_t key = CreateJob(Spec(node_config, 30));
    const auto job = Settled(key);
    ASSERT_TRUE(job);
    ASSERT_EQ(job->state, gw::JobState::kCompleted) << gw::StateName(job->state) << ": " << job->error_message << "\n"
                                                    << child_->Stderr();
    EXPECT_EQ(ResultOf(*job), want);
    EXPECT_TRUE(child_->Running());
  }

  std::vector<std::unique_ptr<OwnServer>> servers_;
};

TEST_F(FaultTest, RedisStoppedAndRestartedWhileJobsRun) {
  const int port = UnusedPort();
  OwnServer& redis = AddServer("redis",
                               {"/usr/bin/redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                "--save", "", "--appendonly", "no"},
                               port);
  ASSERT_TRUE(Started(redis));
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto seed = [&] {
    auto own = service::redisdb::RedisClient::New(addr, {});
    SeedToken(*own);
    EXPECT_TRUE(own->Close());
  };
  seed();
  InsertWorksheetSchema(*mongo_, project_);

  json::Object config = Config();
  Set(config, "Redis", "Addrs", json::Array{addr});
  Set(config, "Redis", "Password", "");
  Start(config);
  ExpectServes();

  // Both kinds read Redis: the token, and the worksheet's schema through the record cache.
  std::vector<std::pair<int64_t, std::string>> jobs;
  auto make = [&] {
    jobs.emplace_back(CreateJob(Spec(kAlarmConfig)), kAlarmResult);
    jobs.emplace_back(CreateJob(Spec(kWorksheetConfig)), kWorksheetResult);
  };
  make();
  redis.Stop();
  make();
  // The worksheet job made while Redis is down is failed back with the connection's error.
  ASSERT_TRUE(gw::GatewayStandIn::WaitFor(
      [&] {
        auto j = gateway_->GetJob(jobs.back().first);
        return j && j->failures > 0;
      },
      kSettleTimeout));
  EXPECT_EQ(gateway_->GetJob(jobs.back().first)->error_message.rfind("处理结果错误: ", 0), 0u);
  ASSERT_TRUE(Started(redis));
  seed();  // the restarted server starts empty
  make();
  ExpectNothingLost(jobs);
  ExpectServes();
  ExpectServes(kWorksheetConfig, kWorksheetResult);
}

TEST_F(FaultTest, GatewayRefusalsAndRecovery) {
  Start(Config());
  ExpectServes();
  struct Case {
    const char* name;
    gw::Rpc rpc;
    grpc::StatusCode code;
    int count;
    const char* fail_prefix;  // of the fail message of a job whose completion was refused
  };
  const Case cases[] = {
      {"activation unavailable", gw::Rpc::kActivateJobs, grpc::StatusCode::UNAVAILABLE, 5, ""},
      {"activation exhausted", gw::Rpc::kActivateJobs, grpc::StatusCode::RESOURCE_EXHAUSTED, 5, ""},
      {"completion unavailable", gw::Rpc::kCompleteJob, grpc::StatusCode::UNAVAILABLE, 2, "发请求错误: "},
      {"completion exhausted", gw::Rpc::kCompleteJob, grpc::StatusCode::RESOURCE_EXHAUSTED, 2, "发请求错误: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t activations_before = gateway_->ActivateCalls().size();
    gateway_->InjectFailures(c.rpc, c.code, c.count);
    std::vector<std::pair<int64_t, std::string>> jobs;
    jobs.reserve(3);
    for (int i = 0; i < 3; ++i) jobs.emplace_back(CreateJob(Spec(kAlarmConfig, 5)), kAlarmResult);
    EXPECT_EQ(ExpectNothingLost(jobs), 3);
    // The refusals are used up before the next case, whichever call took the jobs.
    if (c.rpc == gw::Rpc::kActivateJobs) {
      EXPECT_TRUE(gw::GatewayStandIn::WaitFor(
          [&] { return gateway_->ActivateCalls().size() >= activations_before + c.count; }, 10s));
    }
    // Each refused completion fails its job once; a job handed out again after its fail may
    // meet the next refusal too, so the fails are counted, not the jobs.
    int failed = 0;
    for (const auto& [key, want] : jobs) {
      const auto job = gateway_->GetJob(key);
      if (job->failures == 0) continue;
      failed += job->failures;
      EXPECT_EQ(job->error_message.rfind(c.fail_prefix, 0), 0u) << job->error_message;
    }
    if (c.rpc == gw::Rpc::kCompleteJob) {
      EXPECT_EQ(failed, c.count);
    }
    ExpectServes();
  }
}

TEST_F(FaultTest, GatewayBackAfterALongOutageServesWithinTheWorkersBackOff) {
  Start(Config());
  ExpectServes();
  const int port = gateway_->port();
  gateway_.reset();
  // gRPC's own reconnect pauses grow from 1 s by 1.6 (± 20 %): 20 s into an outage the next
  // one is 13 s or more. The gateway comes back just after an attempt, when the pause in
  // force decides how long the service stays away.
  const auto outage = std::chrono::steady_clock::now();
  {
    // Each connection is taken and closed: the attempt fails as against a closed port.
    service::mq::testing::RefusingProxy gone(port);
    ASSERT_EQ(gone.port(), port);
    ASSERT_TRUE(Eventually(
        [&] {
          const auto a = gone.Closed();
          return !a.empty() && a.back() - outage >= 20s;
        },
        40s))
        << gone.Closed().size() << " connection attempts";
  }
  const auto back = std::chrono::steady_clock::now();
  gw::Options options;
  options.port = port;
  auto gateway = gw::GatewayStandIn::Start(options);
  ASSERT_TRUE(gateway) << gateway.error().Text();
  gateway_ = std::move(*gateway);
  const auto job = Settled(CreateJob(Spec(kAlarmConfig, 30)), 30s);
  ASSERT_TRUE(job);
  ASSERT_EQ(job->state, gw::JobState::kCompleted) << child_->Stderr();
  // Attempts 4.8 s apart at most, and the first activation goes out as the channel connects.
  EXPECT_LT(job->completed_at - back, 8s)
      << "served " << std::chrono::duration<double>(job->completed_at - back).count()
      << " s after the gateway's return";
}

TEST_F(FaultTest, PlatformSlowFailingOrBrokenFailsTheJobWithItsMessage) {
  json::Object config = Config();
  Set(config, "API", "Timeout", 1);
  Start(config);
  ExpectServes();
  const pf::Reply good = SevenAlarms();
  struct Case {
    const char* name;
    pf::Reply reply;
  };
  const Case cases[] = {
      {"slower than the time-out", {.status = 200, .body = good.body, .delay = 2500ms, .close_connection = false}},
      {"status 500",
       {.status = 500, .body = R"({"message":"internal error"})", .delay = {}, .close_connection = false}},
      {"500 with a list body", {.status = 500, .body = good.body, .delay = {}, .close_connection = false}},
      {"invalid JSON", {.status = 200, .body = R"([{"id":"w1"},)", .delay = {}, .close_connection = false}},
      {"not JSON at all", {.status = 200, .body = "<html>bad gateway</html>", .delay = {}, .close_connection = false}},
      {"connection closed", {.status = 200, .body = good.body, .delay = {}, .close_connection = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->SetReply(pf::kWarningPath, c.reply);
    const int64_t key = CreateJob(Spec(kAlarmConfig, 1));
    const auto job = Settled(key);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, gw::JobState::kIncident) << "completed with " << job->completed_variables;
    EXPECT_EQ(job->error_message.rfind("处理结果错误: ", 0), 0u) << job->error_message;
    platform_->SetReply(pf::kWarningPath, good);
    ExpectServes();
  }
}

TEST_F(FaultTest, MongoStoppedDuringWorksheetJobs) {
  const int port = UnusedPort();
  OwnServer& mongo_server =
      AddServer("mongo",
                {"/usr/bin/python3", std::string(DRAVIK_SOURCE_DIR) + "/tests/stand_ins/mongo/mongo_stand_in.py",
                 "--port", std::to_string(port), "--pidfile", dir_ + "/mongo.pid"},
                port);
  ASSERT_TRUE(Started(mongo_server));
  const std::string uri = "mongodb://127.0.0.1:" + std::to_string(port);
  auto insert = [&] {
    auto own = service::mongodb::NewMongoDB(service::mongodb::testing::TestSettings(uri));
    ASSERT_FALSE(own.error) << own.error->Text();
    InsertWorksheetSchema(*own.client, project_);
    if (own.cleanup) own.cleanup();
  };
  insert();

  json::Object config = Config();
  Set(config, "Mongo", "Addr", service::mongodb::testing::WithOption(uri, "serverSelectionTimeoutMS=1000"));
  Start(config);
  ExpectServes(kWorksheetConfig, kWorksheetResult);

  std::vector<std::pair<int64_t, std::string>> jobs;
  jobs.reserve(2);
  for (int i = 0; i < 2; ++i) jobs.emplace_back(CreateJob(Spec(kWorksheetConfig, 2)), kWorksheetResult);
  mongo_server.Stop();
  // Without the cached schema the next jobs must read MongoDB.
  EXPECT_TRUE(redis_->Del(Context::Background(), {project_ + "/table"}));
  for (int i = 0; i < 2; ++i) jobs.emplace_back(CreateJob(Spec(kWorksheetConfig, 2)), kWorksheetResult);
  ExpectNothingLost(jobs);
  EXPECT_TRUE(child_->Running());

  ASSERT_TRUE(Started(mongo_server));
  insert();  // the stand-in keeps nothing across a restart
  ExpectServes(kWorksheetConfig, kWorksheetResult);
  ExpectServes();
}

TEST_F(FaultTest, MqttBrokerStoppedEndsTheProcessWithItsFatalLine) {
  const int port = UnusedPort();
  const std::string conf = dir_ + "/mosquitto.conf";
  std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
  ::chmod(conf.c_str(), 0644);
  OwnServer& broker = AddServer("mosquitto", {"/usr/sbin/mosquitto", "-c", conf}, port);
  ASSERT_TRUE(Started(broker));

  json::Object config = Config();
  Set(config, "MQTT", "Host", "127.0.0.1");
  Set(config, "MQTT", "Port", port);
  Set(config, "MQTT", "Username", "");
  Set(config, "MQTT", "Password", "");
  Start(config);
  ExpectServes();

  broker.Stop();
  const auto status = child_->Wait(15s);
  ASSERT_TRUE(status) << "still running without its broker:\n" << child_->Stderr();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(child_->Stderr().find("MQTT Lost错误: "), std::string::npos) << child_->Stderr();
  // A job made after the end is neither completed nor failed: at most a long poll that the
  // gateway has not yet seen closed takes it, and it waits for the engine's time-out.
  const int64_t key = CreateJob(Spec(kAlarmConfig));
  std::this_thread::sleep_for(200ms);
  const auto job = gateway_->GetJob(key);
  EXPECT_NE(job->state, gw::JobState::kCompleted);
  EXPECT_EQ(job->failures, 0);
}

// Jobs whose headers, variables or configuration are malformed: each is failed with its text.
TEST_F(FaultTest, BadJobInputFailsTheJobWithItsText) {
  Start(Config());
  ExpectServes();
  const std::string vars = *json::Marshal(json::Value(json::Object{{"#project", project_}}));
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto headers = [](const std::string& config) {
    return *json::Marshal(json::Value(json::Object{{"config", config}}));
  };
  struct Case {
    const char* name;
    std::string headers, variables;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"headers not JSON", "{", vars, "获取header错误: "},
      {"headers a list", "[1]", vars, "获取header错误: "},
      {"header not a text", R"({"config":{"selectType":"报警相关统计"}})", vars, "获取header错误: "},
      {"no config header", R"({"other":"x"})", vars, "未找到配置字段"},
      {"variables a list", headers(kAlarmConfig), "[1]", "获取变量错误: "},
      {"variables a text", headers(kAlarmConfig), R"("text")", "获取变量错误: "},
      {"variables not JSON", headers(kAlarmConfig), "{x", "获取变量错误: "},
      {"variables nested too deep", headers(kAlarmConfig), R"({"#project":"p","d":)" + deep + "}", "获取变量错误: "},
      {"config not JSON", headers("{selectType:"), vars, "转换配置信息错误: "},
      {"config nested too deep", headers(deep), vars, "转换配置信息错误: "},
      {"variables not UTF-8", headers(kAlarmConfig),
       R"({"#project":"p","v":")"
       "\xff\xfe"
       R"("})",
       "获取变量错误: "},
      {"headers not UTF-8",
       R"({"config":")"
       "\xff"
       R"("})",
       vars, "获取header错误: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t key = CreateJob({c.headers, c.variables, 1});
    const auto job = Settled(key);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, gw::JobState::kIncident) << "completed with " << job->completed_variables;
    EXPECT_EQ(job->error_message.rfind(c.want_prefix, 0), 0u) << job->error_message;
  }
  ExpectServes();
}

// Variables larger than the 4 MB that gRPC carries in one message by default are taken in. The
// completion carries them back, which the gateway refuses above its own limit: that job is failed
// with the gateway's text instead of waiting for its time-out.
TEST_F(FaultTest, LargeVariablesAreServed) {
  Start(Config());
  ExpectServes();
  struct Case {
    size_t size;
    gw::JobState want;
    std::string want_message;
  };
  const Case cases[] = {
      {size_t{3} << 20, gw::JobState::kCompleted, ""},
      {size_t{10} << 20, gw::JobState::kIncident, "发请求错误: rpc error: code = ResourceExhausted desc = "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string big(c.size, 'x');
    const int64_t key = CreateJob({*json::Marshal(json::Value(json::Object{{"config", kAlarmConfig}})),
                                   *json::Marshal(json::Value(json::Object{{"#project", project_}, {"big", big}})), 1});
    const auto job = Settled(key, 90s);  // the sanitizer builds decode 10 MB slowly
    ASSERT_TRUE(job);
    ASSERT_EQ(job->state, c.want) << job->error_message;
    EXPECT_EQ(job->error_message.rfind(c.want_message, 0), 0u) << job->error_message;
    if (c.want == gw::JobState::kCompleted) {
      EXPECT_EQ(ResultOf(*job), kAlarmResult);
    }
  }
  ExpectServes();
}

// Templates that run away: the script is stopped, the job settles, the process serves on.
TEST_F(FaultTest, RunawayTemplatesDoNotStopTheService) {
  Start(Config());
  ExpectServes();
  // Allocation without bound stops at the script heap's cap and the text stays as it was; as
  // no statistics type of that name exists, the job completes with no result filed.
  const int64_t greedy =
      CreateJob(Spec(R"j({"selectType":"var a=[]; while(true) a.push(new Array(1e5))","query":{"filter":{}}})j", 1));
  // A loop runs until the job's 60 s deadline; meanwhile the other handlers serve. Its complete
  // command then fails with the deadline, and the fail command, with time of its own, goes out:
  // one retry fewer (an incident at none), never handed out again unchanged by the time-out.
  const char* loop_config = R"({"selectType":"while(true){}","query":{"filter":{}}})";
  struct Loop {
    int32_t retries;
    int64_t key;
  };
  Loop loops[] = {{1, CreateJob(Spec(loop_config, 1))}, {2, CreateJob(Spec(loop_config, 2))}};
  const auto g = Settled(greedy);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->state, gw::JobState::kCompleted) << g->error_message;
  EXPECT_EQ(ResultOf(*g), "<absent>");
  EXPECT_NE(child_->Stderr().find("执行js错误: script stopped: memory limit of "), std::string::npos)
      << child_->Stderr();
  ExpectServes();
  ExpectServes();
  for (const Loop& l : loops) {
    SCOPED_TRACE("retries " + std::to_string(l.retries));
    // The wait covers the 60 s deadline and the 10 s of the fail command.
    const auto job = gateway_->WaitForOutcome(l.key, 120s);
    ASSERT_TRUE(job) << gw::StateName(gateway_->GetJob(l.key)->state) << "\n" << child_->Stderr();
    EXPECT_EQ(job->failures, 1);
    EXPECT_EQ(job->retries, l.retries - 1);
    EXPECT_NE(job->state, gw::JobState::kCompleted);
    if (l.retries == 1) {
      EXPECT_EQ(job->state, gw::JobState::kIncident);
    }
    EXPECT_EQ(job->error_message.rfind("发请求错误: ", 0), 0u) << job->error_message;
    EXPECT_NE(job->error_message.find("deadline exceeded"), std::string::npos) << job->error_message;
  }
  EXPECT_EQ(child_->Stderr().find("失败请求错误"), std::string::npos) << child_->Stderr();
  ExpectServes();
}

// A template that makes a 5 MB query: curl cannot send such a request head, and the job's
// message says so, with the URL shortened, instead of ending inside 64 KiB of URL.
TEST_F(FaultTest, AHugeRequestURLIsShortenedAndItsCauseKept) {
  json::Object config = Config();
  Set(config, "API", "Host", "127.0.0.1:" + std::to_string(UnusedPort()));  // nothing listens there
  Start(config);
  const int64_t key = CreateJob(Spec(
      R"j({"selectType":"报警相关统计","query":{"filter":{"name":"var s='xxxxx'; for (var i = 0; i < 20; i++) s += s; s"}}})j",
      1));
  const auto job = Settled(key, 60s);
  ASSERT_TRUE(job) << child_->Stderr().substr(0, 4096);
  ASSERT_EQ(job->state, gw::JobState::kIncident) << gw::StateName(job->state);
  EXPECT_EQ(job->retries, 0);
  const std::string& message = job->error_message;
  EXPECT_EQ(message.rfind("处理结果错误: Get \"http://127.0.0.1:", 0), 0u) << message.substr(0, 200);
  EXPECT_NE(message.find(std::string(400, 'x')), std::string::npos) << message.substr(0, 200);
  EXPECT_NE(message.find(" bytes)\": request head too large: URL "), std::string::npos) << message;
  EXPECT_LT(message.size(), size_t{2048}) << message.substr(0, 200);

  std::istringstream lines(child_->Stderr());
  size_t longest = 0;
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  EXPECT_LE(longest, service::errors::kMaxTextSize + 1024);
}

// A platform that answers with bytes that are not UTF-8, or with a body far above 64 KiB: the
// fail message is valid UTF-8 (the gateway reads the field as a protobuf string and refuses
// anything else, which would leave the job to come back after every time-out) and at most
// 64 KiB and a marker, and it ends as the reply's body does. The job's error line alike.
TEST_F(FaultTest, PlatformRepliesThatAreNotUTF8OrHugeFailTheJobWithValidText) {
  Start(Config());
  ExpectServes();
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD, one for each bad byte
  const std::string filler(200 << 10, 'x');
  struct Case {
    const char* name;
    std::string body;
    std::string want_end;  // of the message
    bool cut;
  };
  const Case cases[] = {
      {"bad bytes", "\xff\xfe\x81 boom \xc3", r + r + r + " boom " + r, false},
      {"200 KiB", filler + " boom: disk full", "xxx boom: disk full", true},
      {"200 KiB of bad bytes", std::string(200 << 10, '\x81') + " boom \xc3", r + r + " boom " + r, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->SetReply(pf::kWarningPath, {.status = 500, .body = c.body, .delay = {}, .close_connection = false});
    const size_t lines_before = child_->Stderr().size();
    const int64_t key = CreateJob(Spec(kAlarmConfig, 1));
    const auto job = Settled(key);
    ASSERT_TRUE(job) << gw::StateName(gateway_->GetJob(key)->state) << "\n" << child_->Stderr().substr(lines_before);
    EXPECT_EQ(job->state, gw::JobState::kIncident) << gw::StateName(job->state);
    EXPECT_EQ(job->failures, 1);
    const std::string& message = job->error_message;
    EXPECT_EQ(service::strings::InvalidUTF8At(message), std::string::npos) << message.substr(0, 200);
    EXPECT_EQ(message.rfind("处理结果错误: ", 0), 0u) << message.substr(0, 200);
    EXPECT_TRUE(message.ends_with(c.want_end)) << Last200(message);
    EXPECT_EQ(message.find("…[cut: ") != std::string::npos, c.cut) << message.substr(0, 200);
    EXPECT_LE(message.size(), service::errors::kMaxTextSize + 40);

    // The job's error line ends with the same text (quoted), and the fail command went through.
    const std::string log = child_->Stderr().substr(lines_before);
    std::istringstream lines(log);
    int job_lines = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("level=error msg=\"流程 [") == std::string::npos) continue;
      ++job_lines;
      EXPECT_EQ(service::strings::InvalidUTF8At(line), std::string::npos);
      EXPECT_TRUE(line.ends_with(c.want_end + "\"")) << Last200(line);
    }
    EXPECT_EQ(job_lines, 1) << log.substr(0, 4096);
    EXPECT_EQ(log.find("失败请求错误"), std::string::npos) << log.substr(0, 4096);
  }
  platform_->SetReply(pf::kWarningPath, SevenAlarms());
  ExpectServes();
}

TEST_F(FaultTest, ConfigurationWithAWrongTypeEndsWithItsLine) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"level a word", "RunMode: e2e\nLog:\n  Level: high\n"},
      {"section a scalar", "RunMode: e2e\nLog: 5\n"},
      {"list for a text", "RunMode: [a, b]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/bad.yaml";
    std::ofstream(path, std::ios::trunc) << c.text;
    StartWithFile(path);
    const auto status = child_->Wait(10s);
    ASSERT_TRUE(status) << child_->Stderr();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(child_->Stderr().find("unable to decode into struct:"), std::string::npos) << child_->Stderr();
    EXPECT_EQ(child_->Stderr().find(kStartLine), std::string::npos) << child_->Stderr();
  }
}

}  // namespace
}  // namespace dravik::e2e
