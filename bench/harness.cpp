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
using service::Result;
using namespace std::chrono_literals;

namespace {

// The variable's value, "" when unset: the harness checks what it needs itself.
std::string Env(const char* name) { return dravik::testing::Env(name).value_or(""); }

}  // namespace

// Matches the line that begins with "key:" and parses the rest with stod, which skips the blanks
// and stops at " kB". For example, "VmRSS:   20480 kB" gives 20.0. The result is 0 when the line
// or the file is missing.
double StatusMiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;  // kB
  }
  return 0;
}

std::unique_ptr<Harness> Harness::Start(Options o) {
  std::unique_ptr<Harness> h(new Harness(std::move(o)));
  Options& opts = h->o_;
  const std::string& name = opts.name;
  const std::string mqtt_addr = Env("DRAVIK_TEST_MQTT");
  // A caller-given list of addresses keeps the caller's own password; the password is read from
  // the environment only for the default single node.
  if (opts.redis_addrs.empty()) {
    opts.redis_addrs = {Env("DRAVIK_TEST_REDIS")};
    opts.redis_password = Env("DRAVIK_TEST_REDIS_PASSWORD");
  }
  h->mongo_uri_ = opts.mongo_uri.empty() ? Env("DRAVIK_TEST_MONGO") : opts.mongo_uri;
  // Only the first Redis address is checked for emptiness.
  if (opts.redis_addrs.front().empty() || mqtt_addr.empty() || h->mongo_uri_.empty()) {
    std::cerr << name
              << ": DRAVIK_TEST_REDIS, DRAVIK_TEST_MQTT and DRAVIK_TEST_MONGO must be set (scripts/servers env)\n";
    return nullptr;
  }
  // Including the pid keeps the keys of concurrent benchmark processes apart.
  h->project_ = "bench-" + opts.kind + "-" + std::to_string(::getpid());
  // When seeding fails, redis_ stays null, so the destructor deletes no keys. Once seeding
  // succeeds, every later nullptr return destroys h and removes them.
  if (auto r = h->SeedToken(); !r) {
    std::cerr << name << ": seeding the token: " << r.error().Text() << "\n";
    return nullptr;
  }
  // From here on the project's keys go with the harness, whatever happens below.

  auto gateway = gw::GatewayStandIn::Start({});
  if (!gateway) {
    std::cerr << name << ": gateway stand-in: " << gateway.error().Text() << "\n";
    return nullptr;
  }
  h->gateway_ = std::move(*gateway);
  // The port is recorded so that RestartGateway can reopen on the address already written into
  // dravik's configuration.
  h->gateway_port_ = h->gateway_->port();
  auto platform = pf::PlatformStandIn::Start({.port = 0, .token = kToken, .observer = {}});
  if (!platform) {
    std::cerr << name << ": platform stand-in: " << platform.error().Text() << "\n";
    return nullptr;
  }
  h->platform_ = std::move(*platform);
  h->platform_port_ = h->platform_->port();

  std::string dir_template = "/tmp/dravik-" + opts.kind + "-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so dir_template holds the created path afterwards.
  if (::mkdtemp(dir_template.data()) == nullptr) {
    std::perror((name + ": mkdtemp").c_str());
    return nullptr;
  }
  h->dir_ = dir_template;
  const auto [mqtt_host, mqtt_port] = HostPort(mqtt_addr);
  json::Array redis_addrs;
  for (const auto& a : opts.redis_addrs) redis_addrs.emplace_back(a);
  const json::Object config{
      {"RunMode", "bench"},
      {"PrintConfig", false},
      {"Log", json::Object{{"Level", 2}, {"Output", "stderr"}}},
      {"Mongo",
       json::Object{
           {"Addr", h->mongo_uri_ + "/?serverSelectionTimeoutMS=2000"}, {"DBName", "dravik"}, {"PoolSize", 4}}},
      {"Redis", json::Object{{"Type", opts.redis_type},
                             {"Addrs", std::move(redis_addrs)},
                             {"Password", opts.redis_password},
                             {"PoolSize", 4}}},
      {"MQ", json::Object{{"MQType", "MQTT"}, {"TopicPrefix", "bench"}}},
      {"MQTT", json::Object{{"Host", mqtt_host},
                            {"Port", mqtt_port},
                            {"Username", Env("DRAVIK_TEST_MQTT_USER")},
                            {"Password", Env("DRAVIK_TEST_MQTT_PASSWORD")}}},
      {"API", json::Object{{"Schema", "http"},
                           {"Host", opts.api_host.empty() ? h->platform_->host() : opts.api_host},
                           {"Timeout", opts.api_timeout}}},
      {"Zeebe", json::Object{{"GatewayAddress", h->gateway_->address()}, {"UsePlaintextConnection", true}}},
  };
  const std::string path = e2e::WriteConfig(config, e2e::Format::kYAML, h->dir_, "dravik");
  h->child_ =
      std::make_unique<e2e::Child>(std::vector<std::string>{opts.binary, "-c", path}, h->dir_, "dravik", opts.env);
  if (!h->child_->started()) {
    std::cerr << name << ": could not start " << opts.binary << "\n";
    return nullptr;
  }
  return h;
}

Harness::~Harness() {
  // The child first (killed when it still runs), then what it talked to, then the keys.
  child_.reset();
  platform_.reset();
  gateway_.reset();
  // A null redis_ means the token was never seeded, so there are no keys to remove.
  if (!redis_) return;
  if (auto r = redis_->HDel(Context::Background(), "authToken", {project_}); !r)
    std::cerr << o_.name << ": removing the token: " << r.error().Text() << "\n";
  if (auto r = redis_->Del(Context::Background(), {project_ + "/table"}); !r)
    std::cerr << o_.name << ": removing " << project_ << "/table: " << r.error().Text() << "\n";
  (void)redis_->Close();
}

// The wait ends when an activation is open or when dravik has exited. The second Running check
// tells those two cases apart, and a timeout also yields false.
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

Result<void> Harness::SeedToken() {
  service::redisdb::Options ro;
  ro.password = o_.redis_password;
  std::shared_ptr<service::redisdb::internal::CommandClient> redis;
  // Any type other than "cluster" is treated as a single node at the first address.
  if (o_.redis_type == "cluster") {
    redis = service::redisdb::RedisClusterClient::New(o_.redis_addrs, ro);
  } else {
    redis = service::redisdb::RedisClient::New(o_.redis_addrs.front(), ro);
  }
  const json::Object token{
      {"tokenType", "Bearer"}, {"expiresAt", static_cast<int64_t>(std::time(nullptr)) + 3600}, {"accessToken", kToken}};
  // The token is stored as a field named after the project in the hash "authToken", holding the
  // token object's JSON text.
  auto r = redis->HSet(Context::Background(), "authToken", {{project_, *json::Marshal(json::Value(token))}});
  if (!r) {
    (void)redis->Close();
    return r.error();
  }
  // The old connection is replaced only after a successful write, so a failed reseed keeps the
  // previous client for cleanup.
  if (redis_) (void)redis_->Close();
  redis_ = std::move(redis);
  return {};
}

void Harness::StopGateway() { gateway_.reset(); }

Result<void> Harness::RestartGateway() {
  gw::Options go;
  // The gateway comes back on the same port, so dravik can reconnect to the address in its
  // configuration.
  go.port = gateway_port_;
  auto gateway = gw::GatewayStandIn::Start(go);
  if (!gateway) return gateway.error();
  gateway_ = std::move(*gateway);
  return {};
}

void Harness::StopPlatform() { platform_.reset(); }

Result<void> Harness::RestartPlatform() {
  // The platform likewise returns on its recorded port, with the same token.
  auto platform = pf::PlatformStandIn::Start({.port = platform_port_, .token = kToken, .observer = {}});
  if (!platform) return platform.error();
  platform_ = std::move(*platform);
  return {};
}

}  // namespace dravik::bench
