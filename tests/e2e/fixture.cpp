#include "tests/e2e/fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "service/init/mongodb/operations.h"
#include "tests/mocks/env/env_testing.h"
#include "tests/mocks/mongodb/mongodb_testing.h"
#include "tests/mocks/mq/mq_testing.h"
#include "tests/mocks/redisdb/redisdb_testing.h"

namespace dravik::e2e {

namespace fs = std::filesystem;
namespace gw = stand_ins::gateway;
namespace json = service::json;
using dravik::testing::HostPort;
using service::Context;
using service::redisdb::testing::Env;

namespace {
constexpr const char* kToken = "e2e-token";
}  // namespace

// A null pointer stands for a missing field and gives "<absent>"; a value that Marshal cannot
// encode gives "<unencodable>", so a comparison with expected JSON text fails with a readable
// value.
std::string Compact(const json::Value* v) {
  if (v == nullptr) return "<absent>";
  auto text = json::Marshal(*v);
  return text ? *text : "<unencodable>";
}

// Text that does not parse is kept whole as a JSON string value, so the caller still gets a Value
// to inspect.
json::Value ParseOr(const std::string& text) {
  auto v = json::Parse(text);
  return v ? *v : json::Value(text);
}

// Each port is preceded by a space, e.g. {80, 443} gives " 80 443"; an empty set gives "".
std::string Show(const std::multiset<int>& ports) {
  std::string out;
  for (int p : ports) out += " " + std::to_string(p);
  return out;
}

// Each fd link of the form "socket:[N]" contributes N: substr(8, size - 9) drops the
// eight-character prefix and the closing bracket, so "socket:[12345]" gives "12345". Errors land
// in ec, so a process that has gone yields an empty set rather than an exception.
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fd_dir, ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

std::vector<TcpSocket> TcpTable(pid_t pid) {
  std::vector<TcpSocket> out;
  // Addresses in these tables are hex "IP:PORT", so the part after the colon is read in base 16,
  // e.g. "0100007F:1F90" gives 8080.
  const auto port = [](const std::string& address) {
    return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
  };
  // gRPC connects through IPv6 sockets with IPv4-mapped addresses: both tables count.
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(tcp, line);  // the heading
    while (std::getline(tcp, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // A line with fewer than ten fields is skipped rather than recorded with empty fields.
      if (!in) continue;
      out.push_back({state, port(local), port(remote), inode});
    }
  }
  return out;
}

// The tables under /proc/<pid>/net list every socket of the network namespace, so only established
// sockets whose inode is among this process's own fds are kept. A multiset keeps two connections
// to the same remote port as two entries.
std::multiset<int> RemotePorts(pid_t pid) {
  const std::set<std::string> inodes = SocketInodes(pid);
  std::multiset<int> ports;
  for (const TcpSocket& s : TcpTable(pid))
    if (s.state == kTcpEstablished && inodes.count(s.inode)) ports.insert(s.remote_port);
  return ports;
}

void ServiceTest::SetUp() {
  redis_addr_ = Env("DRAVIK_TEST_REDIS").value_or("");
  mqtt_addr_ = Env("DRAVIK_TEST_MQTT").value_or("");
  mongo_uri_ = service::mongodb::testing::MongoURI().value_or("");
  if (redis_addr_.empty() || mqtt_addr_.empty() || mongo_uri_.empty())
    GTEST_SKIP() << "DRAVIK_TEST_REDIS, DRAVIK_TEST_MQTT or DRAVIK_TEST_MONGO is not set (see scripts/servers)";
  const auto [mqtt_host, mqtt_port] = HostPort(mqtt_addr_);
  ASSERT_TRUE(TcpOpen(mqtt_host, mqtt_port)) << "the MQTT broker is set but cannot be reached: " << mqtt_addr_;

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // For example "fault-4242-GatewayRefusalsAndRecovery"; the pid and test name keep Redis keys and
  // MongoDB databases apart across tests and concurrent runs, and any character other than a
  // letter, digit or '-' becomes '-'.
  project_ = kind_ + "-" + std::to_string(::getpid()) + "-" + info->name();
  for (char& c : project_) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
  }

  redis_ = service::redisdb::testing::NewSingle();
  ASSERT_TRUE(service::redisdb::testing::Reachable(*redis_));
  SeedToken(*redis_);

  auto mongo = service::mongodb::NewMongoDB(service::mongodb::testing::TestSettings(mongo_uri_));
  // The cleanup is stored before the error is checked, so TearDown still runs it when the
  // connection failed.
  mongo_cleanup_ = mongo.cleanup;
  ASSERT_FALSE(mongo.error) << mongo.error->Text();
  mongo_ = mongo.client;

  auto gateway = stand_ins::gateway::GatewayStandIn::Start({});
  ASSERT_TRUE(gateway) << gateway.error().Text();
  gateway_ = std::move(*gateway);
  auto platform = stand_ins::platform::PlatformStandIn::Start({.port = 0, .token = kToken, .observer = {}});
  ASSERT_TRUE(platform) << platform.error().Text();
  platform_ = std::move(*platform);

  // mkdtemp replaces the XXXXXX in place, which is why the writable buffer of a std::string is
  // passed.
  std::string dir = "/tmp/dravik-" + kind_ + "-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  dir_ = dir;
  // Servers that drop root (mosquitto) read their files here.
  ::chmod(dir_.c_str(), 0755);
}

void ServiceTest::TearDown() {
  child_.reset();  // kills it when it still runs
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
    // The directory holds the child's files, so a failed run keeps it for inspection.
    if (HasFailure()) {
      std::cerr << "the run's files are kept in " << dir_ << "\n";
    } else {
      std::filesystem::remove_all(dir_);
    }
  }
}

json::Object ServiceTest::Config() const {
  const auto [mqtt_host, mqtt_port] = HostPort(mqtt_addr_);
  return json::Object{
      {"RunMode", kind_},
      {"PrintConfig", false},
      {"Log", json::Object{{"Level", 4}, {"Output", "stderr"}}},
      {"Mongo",
       json::Object{{"Addr", service::mongodb::testing::WithOption(mongo_uri_, "serverSelectionTimeoutMS=2000")},
                    {"DBName", "dravik"},
                    {"PoolSize", 4}}},
      {"Redis", json::Object{{"Type", "single"},
                             {"Addrs", json::Array{redis_addr_}},
                             {"Password", Env("DRAVIK_TEST_REDIS_PASSWORD").value_or("")},
                             {"PoolSize", 4}}},
      {"MQ", json::Object{{"MQType", "MQTT"}, {"TopicPrefix", kind_}}},
      {"MQTT", json::Object{{"Host", mqtt_host},
                            {"Port", mqtt_port},
                            {"Username", Env("DRAVIK_TEST_MQTT_USER").value_or("")},
                            {"Password", Env("DRAVIK_TEST_MQTT_PASSWORD").value_or("")}}},
      {"API", json::Object{{"Schema", "http"}, {"Host", platform_->host()}, {"Timeout", 5}}},
      {"Zeebe", json::Object{{"GatewayAddress", gateway_->address()}, {"UsePlaintextConnection", true}}},
  };
}

// Replaces or adds one key inside an existing section, e.g. Set(config, "API", "Timeout", 1).
void ServiceTest::Set(json::Object& config, const std::string& section, const std::string& key, json::Value v) {
  (*config[section].GetObject()).Set(key, std::move(v));
}

void ServiceTest::Start(const json::Object& config, Format f, const std::map<std::string, std::string>& env) {
  // The configuration is written into dir_ under the name "dravik" in format f before the binary
  // is started with it.
  StartWithFile(WriteConfig(config, f, dir_, "dravik"), env);
}

void ServiceTest::StartWithFile(const std::string& path, const std::map<std::string, std::string>& env) {
  child_ = std::make_unique<Child>(std::vector<std::string>{DRAVIK_BINARY, "-c", path}, dir_, "dravik", env);
  // An ASSERT failing here returns only from this helper; the calling test carries on and reaches
  // its own checks.
  ASSERT_TRUE(child_->started());
}

int64_t ServiceTest::CreateJob(const char* node_config) {
  gw::NewJob job;
  job.type = kJobType;
  job.custom_headers = *json::Marshal(json::Value(json::Object{{"config", node_config}}));
  job.variables = *json::Marshal(json::Value(json::Object{{"#project", project_}, {"input", 1}}));
  job.element_id = kElement;
  return gateway_->CreateJob(job);
}

// On a missing or uncompleted outcome it adds a failure with the child's stderr and returns a null
// Value. Otherwise it checks that #project came back unchanged and returns the value filed under
// kElement, or an empty Value when there is none.
json::Value ServiceTest::Outcome(int64_t key) {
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

void ServiceTest::ExpectAlarmJobCompletes() {
  const json::Value result = Outcome(CreateJob(kAlarmConfig));
  EXPECT_EQ(Compact(&result), kAlarmResult);
}

void ServiceTest::SeedToken(service::redisdb::RedisClient& redis) const {
  const json::Object token{
      {"tokenType", "Bearer"}, {"expiresAt", static_cast<int64_t>(std::time(nullptr)) + 3600}, {"accessToken", kToken}};
  ASSERT_TRUE(redis.HSet(Context::Background(), "authToken", {{project_, *json::Marshal(json::Value(token))}}));
}

void ServiceTest::InsertWorksheetSchema(service::mongodb::Client& mongo, const std::string& db) {
  auto schema = json::Parse(kWorksheetSchema);
  ASSERT_TRUE(schema) << schema.error().Text();
  // The schema goes into the "table" collection of the database named db, which callers pass as
  // the project name that TearDown drops.
  auto inserted = service::mongodb::InsertMany(Context::Background(), mongo.Collection(db, "table"), {*schema});
  ASSERT_TRUE(inserted) << inserted.error().Text();
}

}  // namespace dravik::e2e
