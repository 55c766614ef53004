// End-to-end tests: the real dravik binary, started with a configuration file against the
// servers of scripts/servers on 127.0.0.1, an in-process gateway stand-in and a platform
// stand-in. A test skips when its servers are not configured and fails when they are
// configured but cannot be reached.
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
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "service/init/mongodb/client.h"
#include "service/init/mongodb/testing.h"
#include "service/init/mq/testing.h"
#include "service/init/redisdb/testing.h"
#include "service/util/json/json.h"
#include "tests/e2e/child.h"
#include "tests/e2e/config_file.h"
#include "tests/stand_ins/gateway/gateway.h"
#include "tests/stand_ins/platform/platform.h"

namespace dravik::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = service::json;
namespace gw = stand_ins::gateway;
namespace pf = stand_ins::platform;
using namespace std::chrono_literals;
using service::Context;
using service::mq::testing::HostPort;
using service::mq::testing::UnusedPort;

constexpr const char* kJobType = "StatisticsNode";
constexpr const char* kElement = "stats";
constexpr const char* kStartLine = "服务启动，运行模式：";
constexpr const char* kExitLine = "服务退出";
constexpr const char* kMQTTError = "创建MQTT客户端错误";
// A job's whole road, from creation to its outcome at the gateway.
constexpr auto kJobTimeout = 15s;

constexpr const char* kAlarmConfig = R"({"selectType":"报警相关统计","query":{"filter":{}}})";
constexpr const char* kAssetConfig =
    R"({"selectType":"资产相关统计","query":{"filter":{}},"queryCompute":[{"name":"avg","where":[],"time":"前3天"}]})";
constexpr const char* kWorksheetConfig =
    R"({"selectType":"工作表相关统计","table":{"id":"ws1","name":"设备台账"},"query":{"filter":{"createTime":"今天"}}})";

using service::redisdb::testing::Env;

bool TcpOpen(const std::string& addr) {
  const auto [host, port] = HostPort(addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The remote ports of the established TCP connections that process `pid` holds.
std::multiset<int> RemotePorts(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fd_dir, ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::multiset<int> ports;
  // gRPC connects through IPv6 sockets with IPv4-mapped addresses: both tables count.
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(tcp, line);  // the heading
    while (std::getline(tcp, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "01" && inodes.count(inode))
        ports.insert(std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

json::Value ParseOr(const std::string& text) {
  auto v = json::Parse(text);
  return v ? *v : json::Value(text);
}

std::string Show(const std::multiset<int>& ports) {
  std::string out;
  for (int p : ports) out += " " + std::to_string(p);
  return out;
}

std::string Compact(const json::Value* v) {
  if (v == nullptr) return "<absent>";
  auto text = json::Marshal(*v);
  return text ? *text : "<unencodable>";
}

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_addr_ = Env("DRAVIK_TEST_REDIS").value_or("");
    mqtt_addr_ = Env("DRAVIK_TEST_MQTT").value_or("");
    mongo_uri_ = service::mongodb::testing::MongoURI().value_or("");
    if (redis_addr_.empty() || mqtt_addr_.empty() || mongo_uri_.empty())
      GTEST_SKIP() << "DRAVIK_TEST_REDIS, DRAVIK_TEST_MQTT or DRAVIK_TEST_MONGO is not set (see scripts/servers)";
    ASSERT_TRUE(TcpOpen(mqtt_addr_)) << "the MQTT broker is set but cannot be reached: " << mqtt_addr_;

    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    project_ = "e2e-" + std::to_string(::getpid()) + "-" + info->name();
    for (char& c : project_) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
    }

    redis_ = service::redisdb::testing::NewSingle();
    ASSERT_TRUE(service::redisdb::testing::Reachable(*redis_));
    const json::Object token{{"tokenType", "Bearer"},
                             {"expiresAt", static_cast<int64_t>(std::time(nullptr)) + 3600},
                             {"accessToken", "e2e-token"}};
    ASSERT_TRUE(redis_->HSet(Context::Background(), "authToken", {{project_, *json::Marshal(json::Value(token))}}));

    auto mongo = service::mongodb::NewMongoDB(service::mongodb::testing::TestSettings(mongo_uri_));
    mongo_cleanup_ = mongo.cleanup;
    ASSERT_FALSE(mongo.error) << mongo.error->Text();
    mongo_ = mongo.client;

    auto gateway = gw::GatewayStandIn::Start({});
    ASSERT_TRUE(gateway) << gateway.error().Text();
    gateway_ = std::move(*gateway);
    auto platform = pf::PlatformStandIn::Start({.port = 0, .token = "e2e-token", .observer = {}});
    ASSERT_TRUE(platform) << platform.error().Text();
    platform_ = std::move(*platform);

    char dir[] = "/tmp/dravik-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }

  void TearDown() override {
    if (child_) child_.reset();  // kills it when it still runs
    if (redis_) {
      EXPECT_TRUE(redis_->HDel(Context::Background(), "authToken", {project_}));
      EXPECT_TRUE(redis_->Del(Context::Background(), {project_ + "/table"}));
      EXPECT_TRUE(redis_->Close());
    }
    if (mongo_) {
      EXPECT_TRUE(mongo_->DropDatabase(Context::Background(), project_));
    }
    if (mongo_cleanup_) mongo_cleanup_();
    if (!dir_.empty()) {
      if (HasFailure()) {
        std::cerr << "the run's files are kept in " << dir_ << "\n";
      } else {
        fs::remove_all(dir_);
      }
    }
  }

  // The configuration of a healthy run over MQTT, logging to standard error.
  json::Object Config() const {
    const auto [mqtt_host, mqtt_port] = HostPort(mqtt_addr_);
    return json::Object{
        {"RunMode", "e2e"},
        {"PrintConfig", false},
        {"Log", json::Object{{"Level", 4}, {"Output", "stderr"}}},
        {"Mongo", json::Object{{"Addr", service::mongodb::testing::WithOption(mongo_uri_, "serverSelectionTimeoutMS=2000")},
                               {"DBName", "dravik"},
                               {"PoolSize", 4}}},
        {"Redis", json::Object{{"Type", "single"},
                               {"Addrs", json::Array{redis_addr_}},
                               {"Password", Env("DRAVIK_TEST_REDIS_PASSWORD").value_or("")},
                               {"PoolSize", 4}}},
        {"MQ", json::Object{{"MQType", "MQTT"}, {"TopicPrefix", "e2e"}}},
        {"MQTT", json::Object{{"Host", mqtt_host},
                              {"Port", mqtt_port},
                              {"Username", Env("DRAVIK_TEST_MQTT_USER").value_or("")},
                              {"Password", Env("DRAVIK_TEST_MQTT_PASSWORD").value_or("")}}},
        {"API", json::Object{{"Schema", "http"}, {"Host", platform_->host()}, {"Timeout", 5}}},
        {"Zeebe", json::Object{{"GatewayAddress", gateway_->address()}, {"UsePlaintextConnection", true}}},
    };
  }

  static void Set(json::Object& config, const std::string& section, const std::string& key, json::Value v) {
    (*config[section].GetObject()).Set(key, std::move(v));
  }

  void Start(const json::Object& config, Format f = Format::kYAML, const std::map<std::string, std::string>& env = {}) {
    const std::string path = WriteConfig(config, f, dir_, "dravik");
    child_ = std::make_unique<Child>(std::vector<std::string>{DRAVIK_BINARY, "-c", path}, dir_, "dravik", env);
    ASSERT_TRUE(child_->started());
  }

  int64_t CreateJob(const char* node_config) {
    gw::NewJob job;
    job.type = kJobType;
    job.custom_headers = *json::Marshal(json::Value(json::Object{{"config", node_config}}));
    job.variables = *json::Marshal(json::Value(json::Object{{"#project", project_}, {"input", 1}}));
    job.element_id = kElement;
    return gateway_->CreateJob(job);
  }

  // The job's result under its element id once it has completed; a failure or time-out fails the test.
  json::Value Outcome(int64_t key) {
    auto job = gateway_->WaitForOutcome(key, kJobTimeout);
    if (!job) {
      ADD_FAILURE() << "no outcome for job " << key << "; dravik's stderr:\n" << child_->Stderr();
      return nullptr;
    }
    if (job->state != gw::JobState::kCompleted) {
      ADD_FAILURE() << "job " << key << " is " << gw::StateName(job->state) << ": " << job->error_message
                    << "\ndravik's stderr:\n"
                    << child_->Stderr();
      return nullptr;
    }
    json::Value vars = ParseOr(job->completed_variables);
    EXPECT_EQ(Compact(vars.GetObject() ? vars.GetObject()->Find("#project") : nullptr), "\"" + project_ + "\"");
    const json::Value* result = vars.GetObject() ? vars.GetObject()->Find(kElement) : nullptr;
    return result ? *result : json::Value();
  }

  void ExpectAlarmJobCompletes() {
    const json::Value result = Outcome(CreateJob(kAlarmConfig));
    EXPECT_EQ(Compact(&result), R"({"count":7})");
  }

  void InsertWorksheetSchema() {
    const char* record =
        R"({"_id":"ws1","name":"设备台账","schema":{"properties":{"创建时间":{"type":"string","key":"createTime","format":"date"}}}})";
    auto inserted = mongo_->Collection(project_, "table").Run([&](mongoc_collection_t* c) -> service::Result<> {
      bson_error_t error;
      bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(record), -1, &error);
      if (doc == nullptr) return service::errors::New(error.message);
      const bool ok = mongoc_collection_insert_one(c, doc, nullptr, nullptr, &error);
      bson_destroy(doc);
      if (!ok) return service::errors::New(error.message);
      return {};
    });
    ASSERT_TRUE(inserted) << inserted.error().Text();
  }

  std::vector<pf::Request> RequestsFor(const std::string& path) const {
    std::vector<pf::Request> out;
    for (auto& r : platform_->Requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  std::string redis_addr_, mqtt_addr_, mongo_uri_, project_, dir_;
  std::shared_ptr<service::redisdb::RedisClient> redis_;
  std::shared_ptr<service::mongodb::Client> mongo_;
  std::function<void()> mongo_cleanup_;
  std::unique_ptr<gw::GatewayStandIn> gateway_;
  std::unique_ptr<pf::PlatformStandIn> platform_;
  std::unique_ptr<Child> child_;
};

TEST_F(E2ETest, AlarmJobCompletesWithTheCountOfAlarms) {
  Start(Config());
  ExpectAlarmJobCompletes();
  EXPECT_NE(child_->Stderr().find(std::string(kStartLine) + "e2e，版本号：v3.0.25，进程号：" + std::to_string(child_->pid())),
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
  InsertWorksheetSchema();
  Start(Config());
  const json::Value result = Outcome(CreateJob(kWorksheetConfig));
  EXPECT_EQ(Compact(&result), R"({"count":3})");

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
                         [](const auto& info) { return std::string(info.param.name); });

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
