#include "bench/harness.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/util/json/json.h"
#include "tests/e2e/config_file.h"
#include "tests/mocks/env/env_testing.h"

namespace dravik::bench {

namespace json = service::json;
namespace gw = stand_ins::gateway;
namespace pf = stand_ins::platform;
using dravik::testing::HostPort;
using service::Context;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "bench-token";

// The variable's value, "" when unset: the harness checks what it needs itself.
std::string Env(const char* name) { return dravik::testing::Env(name).value_or(""); }

}  // namespace

double StatusMiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;  // kB
  }
  return 0;
}

std::unique_ptr<Harness> Harness::Start(Options o) {
  std::unique_ptr<Harness> h(new Harness(std::move(o)));
  const std::string& name = h->o_.name;
  const std::string redis_addr = Env("DRAVIK_TEST_REDIS"), mqtt_addr = Env("DRAVIK_TEST_MQTT"),
                    mongo_uri = Env("DRAVIK_TEST_MONGO");
  if (redis_addr.empty() || mqtt_addr.empty() || mongo_uri.empty()) {
    std::cerr << name
              << ": DRAVIK_TEST_REDIS, DRAVIK_TEST_MQTT and DRAVIK_TEST_MONGO must be set (scripts/servers env)\n";
    return nullptr;
  }
  h->project_ = "bench-" + h->o_.kind + "-" + std::to_string(::getpid());

  service::redisdb::Options ro;
  ro.password = Env("DRAVIK_TEST_REDIS_PASSWORD");
  auto redis = service::redisdb::RedisClient::New(redis_addr, ro);
  const json::Object token{
      {"tokenType", "Bearer"}, {"expiresAt", static_cast<int64_t>(std::time(nullptr)) + 3600}, {"accessToken", kToken}};
  if (auto r = redis->HSet(Context::Background(), "authToken", {{h->project_, *json::Marshal(json::Value(token))}});
      !r) {
    std::cerr << name << ": seeding the token: " << r.error().Text() << "\n";
    return nullptr;
  }
  // From here on the project's keys go with the harness, whatever happens below.
  h->redis_ = std::move(redis);

  auto gateway = gw::GatewayStandIn::Start({});
  if (!gateway) {
    std::cerr << name << ": gateway stand-in: " << gateway.error().Text() << "\n";
    return nullptr;
  }
  h->gateway_ = std::move(*gateway);
  auto platform = pf::PlatformStandIn::Start({.port = 0, .token = kToken, .observer = {}});
  if (!platform) {
    std::cerr << name << ": platform stand-in: " << platform.error().Text() << "\n";
    return nullptr;
  }
  h->platform_ = std::move(*platform);

  std::string dir_template = "/tmp/dravik-" + h->o_.kind + "-XXXXXX";
  if (::mkdtemp(dir_template.data()) == nullptr) {
    std::perror((name + ": mkdtemp").c_str());
    return nullptr;
  }
  h->dir_ = dir_template;
  const auto [mqtt_host, mqtt_port] = HostPort(mqtt_addr);
  const json::Object config{
      {"RunMode", "bench"},
      {"PrintConfig", false},
      {"Log", json::Object{{"Level", 2}, {"Output", "stderr"}}},
      {"Mongo",
       json::Object{{"Addr", mongo_uri + "/?serverSelectionTimeoutMS=2000"}, {"DBName", "dravik"}, {"PoolSize", 4}}},
      {"Redis", json::Object{{"Type", "single"},
                             {"Addrs", json::Array{redis_addr}},
                             {"Password", Env("DRAVIK_TEST_REDIS_PASSWORD")},
                             {"PoolSize", 4}}},
      {"MQ", json::Object{{"MQType", "MQTT"}, {"TopicPrefix", "bench"}}},
      {"MQTT", json::Object{{"Host", mqtt_host},
                            {"Port", mqtt_port},
                            {"Username", Env("DRAVIK_TEST_MQTT_USER")},
                            {"Password", Env("DRAVIK_TEST_MQTT_PASSWORD")}}},
      {"API", json::Object{{"Schema", "http"},
                           {"Host", h->o_.api_host.empty() ? h->platform_->host() : h->o_.api_host},
                           {"Timeout", h->o_.api_timeout}}},
      {"Zeebe", json::Object{{"GatewayAddress", h->gateway_->address()}, {"UsePlaintextConnection", true}}},
  };
  const std::string path = e2e::WriteConfig(config, e2e::Format::kYAML, h->dir_, "dravik");
  h->child_ = std::make_unique<e2e::Child>(std::vector<std::string>{h->o_.binary, "-c", path}, h->dir_, "dravik",
                                           std::map<std::string, std::string>{});
  if (!h->child_->started()) {
    std::cerr << name << ": could not start " << h->o_.binary << "\n";
    return nullptr;
  }
  return h;
}

Harness::~Harness() {
  // The child first (killed when it still runs), then what it talked to, then the keys.
  child_.reset();
  platform_.reset();
  gateway_.reset();
  if (!redis_) return;
  if (auto r = redis_->HDel(Context::Background(), "authToken", {project_}); !r)
    std::cerr << o_.name << ": removing the token: " << r.error().Text() << "\n";
  if (auto r = redis_->Del(Context::Background(), {project_ + "/table"}); !r)
    std::cerr << o_.name << ": removing " << project_ << "/table: " << r.error().Text() << "\n";
  (void)redis_->Close();
}

bool Harness::WaitServing() {
  if (!gw::GatewayStandIn::WaitFor([&] { return gateway_->ActivationsInFlight() > 0 || !child_->Running(); }, 20s) ||
      !child_->Running())
    return false;
  std::this_thread::sleep_for(1s);
  return true;
}

int Harness::Fail(const std::string& why) const {
  std::cerr << o_.name << ": " << why << "\ndravik's stderr (" << dir_ << "/dravik.stderr):\n" << child_->Stderr();
  return 1;
}

void Harness::Stop() {
  child_->Signal(SIGINT);
  if (!child_->Wait(10s)) std::cerr << o_.name << ": dravik still runs 10 s after the interrupt\n";
}

}  // namespace dravik::bench
