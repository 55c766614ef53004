// End-to-end tests: the real dravik binary, started with a configuration file against the
// servers of scripts/servers on 127.0.0.1, an in-process gateway stand-in and a platform
// stand-in (tests/e2e/fixture.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "service/init/mongodb/client.h"
#include "service/util/json/json.h"
#include "tests/e2e/child.h"
#include "tests/e2e/config_file.h"
#include "tests/e2e/fixture.h"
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
namespace pf = stand_ins::platform;
using namespace std::chrono_literals;
using dravik::testing::HostPort;
using dravik::testing::UnusedPort;
using service::Context;

constexpr const char* kExitLine = "服务退出";
constexpr const char* kMQTTError = "创建MQTT客户端错误";
constexpr const char* kAssetConfig =
    R"({"selectType":"资产相关统计","query":{"filter":{}},"queryCompute":[{"name":"avg","where":[],"time":"前3天"}]})";

using service::redisdb::testing::Env;

bool TcpOpen(const std::string& addr) {
  const auto [host, port] = HostPort(addr);
  return e2e::TcpOpen(host, port);
}

class E2ETest : public ServiceTest {
 protected:
  E2ETest() : ServiceTest("e2e") {}

  std::vector<pf::Request> RequestsFor(const std::string& path) const {
    std::vector<pf::Request> out;
    for (auto& r : platform_->Requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

// The command line alone: nothing here starts serving.
TEST(CommandLine, OptionsHelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> shown;  // each somewhere in stdout or stderr
  };
  const std::string missing = "/nonexistent/app.yaml";
  const std::string no_file = "Fatal error config file: ";
  const std::vector<Case> cases = {
      {{"-v"}, 0, {"dravik version v3.0.25"}},
      {{"--version"}, 0, {"dravik version v3.0.25"}},
      {{"-version"}, 0, {"dravik version v3.0.25"}},
      {{"--help"}, 0, {"统计处理节点服务", "-c,--conf", "配置文件(.json,.yaml,.toml)"}},
      {{"-help"}, 0, {"统计处理节点服务"}},
      {{}, 1, {"--conf is required", "配置文件(.json,.yaml,.toml)"}},
      {{"-c", "x.yaml", "--bogus"},
       1,
       {"The following argument was not expected: --bogus", "配置文件(.json,.yaml,.toml)"}},
      {{"-c", missing}, 1, {no_file}},
      {{"--conf", missing}, 1, {no_file}},
      {{"--conf=" + missing}, 1, {no_file}},
      {{"-conf", missing}, 1, {no_file}},
      {{"-conf=" + missing}, 1, {no_file}},
      {{"-c=" + missing}, 1, {no_file}},
  };
  const fs::path dir = fs::temp_directory_path() / ("dravik-cli-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE("dravik" + line);
    std::vector<std::string> argv{DRAVIK_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child(argv, dir.string(), "cli", {});
    const auto status = child.Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status);
    const std::string out = child.Stdout() + child.Stderr();
    for (const auto& text : c.shown) EXPECT_NE(out.find(text), std::string::npos) << text << " not in:\n" << out;
  }
  fs::remove_all(dir);
}

TEST_F(E2ETest, AlarmJobCompletesWithTheCountOfAlarms) {
  Start(Config());
  ExpectAlarmJobCompletes();
  EXPECT_NE(
      child_->Stderr().find(std::string(kStartLine) + "e2e，版本号：v3.0.25，进程号：" + std::to_string(child_->pid())),
      std::string::npos)
      << child_->Stderr();

  const auto calls = RequestsFor(pf::kWarningPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].authorization, "Bearer e2e-token");
  EXPECT_EQ(calls[0].project, project_);
  EXPECT_EQ(calls[0].params.at("archive"), "false");
  EXPECT_EQ(calls[0].params.at("query"), R"({"filter":{}})");
  EXPECT_EQ(platform_->Refused(), 0);
}

TEST_F(E2ETest, AssetJobComputesTheHistoryOfTheMatchingAssets) {
  Start(Config());
  const json::Value result = Outcome(CreateJob(kAssetConfig));
  EXPECT_EQ(Compact(&result), R"({"count":1,"results":[{"name":"avg","value":21.5}]})");

  const auto nodes = RequestsFor(pf::kNodePath);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].params.at("query"), R"({"filter":{}})");
  const auto history = RequestsFor(pf::kDataQueryPath);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].method, "POST");
  EXPECT_EQ(history[0].project, project_);
  // Both asset ids and the window of "前3天" reach the data service in the element's where list.
  EXPECT_NE(history[0].body.find("asset-1"), std::string::npos) << history[0].body;
  EXPECT_NE(history[0].body.find("asset-2"), std::string::npos) << history[0].body;
  EXPECT_NE(history[0].body.find(R"("time":"前3天")"), std::string::npos) << history[0].body;
}

TEST_F(E2ETest, WorksheetJobCountsTheRecordsOfTheWorksheet) {
  InsertWorksheetSchema(*mongo_, project_);
  Start(Config());
  const json::Value result = Outcome(CreateJob(kWorksheetConfig));
  EXPECT_EQ(Compact(&result), kWorksheetResult);

  const auto calls = RequestsFor(std::string(pf::kExtPrefix) + "设备台账");
  ASSERT_EQ(calls.size(), 1u);
  // "今天" became a window because the schema read from MongoDB marks createTime a date.
  const json::Value query = ParseOr(calls[0].params.at("query"));
  const json::Value* filter = query.GetObject() ? query.GetObject()->Find("filter") : nullptr;
  const json::Value* window = filter && filter->GetObject() ? filter->GetObject()->Find("createTime") : nullptr;
  ASSERT_TRUE(window && window->GetObject()) << calls[0].params.at("query");
  EXPECT_TRUE(window->GetObject()->Contains("$gte")) << calls[0].params.at("query");
  EXPECT_TRUE(window->GetObject()->Contains("$lt")) << calls[0].params.at("query");
}

TEST_F(E2ETest, HangUpIsLoggedAndIgnored) {
  Start(Config());
  ExpectAlarmJobCompletes();
  child_->Signal(SIGHUP);
  EXPECT_TRUE(child_->WaitForStderr("接收到信号[Hangup]", 5s)) << child_->Stderr();
  ExpectAlarmJobCompletes();
  EXPECT_TRUE(child_->Running());
  EXPECT_EQ(child_->Stderr().find(kExitLine), std::string::npos);
}

TEST_F(E2ETest, InterruptReleasesEverythingAndExitsZeroOneSecondLater) {
  Start(Config());
  ExpectAlarmJobCompletes();
  const int redis_port = HostPort(redis_addr_).second;
  const int mqtt_port = HostPort(mqtt_addr_).second;
  const int mongo_port = HostPort(mongo_uri_.substr(mongo_uri_.find("://") + 3)).second;
  const std::multiset<int> before = RemotePorts(child_->pid());
  for (int port : {mqtt_port, gateway_->port(), redis_port, mongo_port})
    EXPECT_TRUE(before.count(port)) << "no connection to port " << port << " while serving:" << Show(before);

  child_->Signal(SIGINT);
  ASSERT_TRUE(child_->WaitForStderr(kExitLine, 5s)) << child_->Stderr();
  const auto exit_logged = std::chrono::steady_clock::now();
  // During the second after the exit line every connection is closed already: the clean-up ran.
  const std::multiset<int> after = RemotePorts(child_->pid());

  for (int port : {mqtt_port, gateway_->port(), redis_port, mongo_port})
    EXPECT_FALSE(after.count(port)) << "port " << port << " is still connected after the clean-up:" << Show(after);
  EXPECT_TRUE(child_->Running());

  const auto status = child_->Wait(5s);
  const auto waited = std::chrono::steady_clock::now() - exit_logged;
  ASSERT_TRUE(status) << "still running 5 s after " << kExitLine;
  EXPECT_EQ(*status, 0);
  EXPECT_GE(waited, 800ms);
  const std::string err = child_->Stderr();
  const auto signal_line = err.find("接收到信号[Interrupt]");
  ASSERT_NE(signal_line, std::string::npos) << err;
  EXPECT_LT(signal_line, err.find(kExitLine));
}

TEST_F(E2ETest, UnreachableBrokerEndsStartUpWithItsErrorAndNonZeroStatus) {
  json::Object config = Config();
  Set(config, "MQTT", "Port", UnusedPort());
  Start(config);
  const auto status = child_->Wait(20s);
  ASSERT_TRUE(status) << "still running with an unreachable broker:\n" << child_->Stderr();
  EXPECT_NE(*status, 0);
  const std::string err = child_->Stderr();
  EXPECT_NE(err.find(kMQTTError), std::string::npos) << err;
  EXPECT_NE(err.find(kStartLine), std::string::npos) << err;
  EXPECT_EQ(err.find(kExitLine), std::string::npos) << err;
}

struct FormatCase {
  const char* name;
  Format format;
  std::string section, key;  // the key the file holds wrong and the environment sets right
  std::string env_name;
};

class ConfigFormatTest : public E2ETest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(ConfigFormatTest, LoadsWithAnEnvironmentOverride) {
  const FormatCase& c = GetParam();
  json::Object config = Config();
  std::string right;
  if (c.section.empty()) {
    right = "debug";
    config.Set(c.key, "release");
  } else {
    right = *config[c.section].GetObject()->Find(c.key)->GetString();
    Set(config, c.section, c.key, c.key == "GatewayAddress" ? "127.0.0.1:" + std::to_string(UnusedPort()) : "wrong");
  }
  Start(config, c.format, {{c.env_name, right}});
  ExpectAlarmJobCompletes();
  const std::string mode = c.section.empty() ? right : "e2e";
  EXPECT_NE(child_->Stderr().find(std::string(kStartLine) + mode + "，"), std::string::npos) << child_->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Formats, ConfigFormatTest,
                         ::testing::Values(FormatCase{"JSON", Format::kJSON, "Zeebe", "GatewayAddress",
                                                      "ZEEBE.GATEWAYADDRESS"},
                                           FormatCase{"YAML", Format::kYAML, "", "RunMode", "RUNMODE"},
                                           FormatCase{"TOML", Format::kTOML, "Redis", "Password", "REDIS.PASSWORD"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(E2ETest, PrintConfigShowsTheConfigurationWithItsSecretsMasked) {
  json::Object config = Config();
  config.Set("PrintConfig", true);
  // Credentials in the URI: the stand-in cannot check them, the printout must hide them.
  const std::string uri = (*config["Mongo"].GetObject()->Find("Addr")->GetString());
  Set(config, "Mongo", "Addr", "mongodb://e2e:mongo-secret@" + uri.substr(std::string("mongodb://").size()));
  Start(config);
  ASSERT_TRUE(child_->WaitForStderr(kStartLine, 10s)) << child_->Stderr();
  const std::string out = child_->Stdout();
  EXPECT_EQ(out.rfind("{\n \"RunMode\": \"e2e\",\n", 0), 0u) << out;
  EXPECT_NE(out.find("\"Password\": \"******\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"Addr\": \"mongodb://e2e:******@127.0.0.1:"), std::string::npos) << out;
  EXPECT_EQ(out.find(Env("DRAVIK_TEST_REDIS_PASSWORD").value_or("?")), std::string::npos) << out;
  EXPECT_EQ(out.find("mongo-secret"), std::string::npos) << out;
  EXPECT_NE(out.find("\"GatewayAddress\": \"" + gateway_->address() + "\""), std::string::npos) << out;
}

TEST_F(E2ETest, LogFileIsWrittenThroughTheRotationLink) {
  json::Object config = Config();
  const std::string file = dir_ + "/logs/dravik.log";
  config.Set("Log", json::Object{{"Level", 4}, {"Output", "file"}, {"OutputFile", file}, {"RotationTime", 1}});
  Start(config);
  ExpectAlarmJobCompletes();
  child_->Signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return ReadAll(file).find("接收到信号[Hangup]") != std::string::npos; }, 5s))
      << "log file: " << ReadAll(file) << "\nstderr: " << child_->Stderr();

  ASSERT_TRUE(fs::is_symlink(file));
  const fs::path target = fs::read_symlink(file);
  EXPECT_TRUE(std::regex_match(target.filename().string(), std::regex(R"(dravik\.log\.\d{12})"))) << target;
  const fs::path resolved = target.is_absolute() ? target : fs::path(file).parent_path() / target;
  EXPECT_TRUE(fs::is_regular_file(resolved)) << resolved;
  EXPECT_NE(ReadAll(resolved).find("接收到信号[Hangup]"), std::string::npos);
  // Once the logger writes to the file, standard error has only what came before it.
  EXPECT_EQ(child_->Stderr().find("接收到信号"), std::string::npos) << child_->Stderr();
}

TEST_F(E2ETest, AmqpVariantStartsAndServes) {
  const auto amqp = Env("DRAVIK_TEST_AMQP");
  if (!amqp) GTEST_SKIP() << "DRAVIK_TEST_AMQP is not set";
  ASSERT_TRUE(TcpOpen(*amqp)) << "the AMQP broker is set but cannot be reached: " << *amqp;
  const auto [host, port] = HostPort(*amqp);
  json::Object config = Config();
  Set(config, "MQ", "MQType", "RABBIT");
  config.Set("RabbitMQ", json::Object{{"Host", host},
                                      {"Port", port},
                                      {"Username", Env("DRAVIK_TEST_AMQP_USER").value_or("")},
                                      {"Password", Env("DRAVIK_TEST_AMQP_PASSWORD").value_or("")},
                                      {"VHost", Env("DRAVIK_TEST_AMQP_VHOST").value_or("")}});
  Start(config, Format::kTOML);
  ExpectAlarmJobCompletes();
  EXPECT_TRUE(RemotePorts(child_->pid()).count(port)) << "no AMQP connection";
  child_->Signal(SIGTERM);
  const auto status = child_->Wait(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace dravik::e2e
