// memory_bench: the real dravik binary's memory around big jobs, on 127.0.0.1 against an
// in-process gateway stand-in and platform stand-in. Reads dravik's RSS when idle, then for
// each run (one alarm job whose warning reply is just under 64 MiB of warning records; the
// same with 64 MiB of one-digit numbers; jobs whose variables hold a 3 MB text) its peak RSS
// and its RSS 1, 3 and 5 s after the last job settled, and prints a table. Single-threaded
// main; the stand-ins run their own server threads. Not run by ctest: its figures go into
// the README (scripts/bench-memory), never into assertions.
//
//   memory_bench [DRAVIK]   (another dravik binary to measure, default the one built beside;
//                            needs DRAVIK_TEST_REDIS, DRAVIK_TEST_MQTT and DRAVIK_TEST_MONGO,
//                            see scripts/servers)
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/big_replies.h"
#include "service/context/context.h"
#include "service/init/redisdb/redis_client.h"
#include "service/util/json/json.h"
#include "tests/e2e/child.h"
#include "tests/e2e/config_file.h"
#include "tests/stand_ins/gateway/gateway.h"
#include "tests/stand_ins/platform/platform.h"

namespace {

namespace fs = std::filesystem;
namespace json = dravik::service::json;
namespace gw = dravik::stand_ins::gateway;
namespace pf = dravik::stand_ins::platform;
using dravik::service::Context;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kJobType = "StatisticsNode";
constexpr const char* kElement = "stats";
constexpr const char* kToken = "bench-token";
// Under the transport's 64 MiB cap on reply bodies.
constexpr size_t kReplyBytes = (size_t{64} << 20) - (size_t{64} << 10);
constexpr size_t kVariableBytes = 3'000'000;
constexpr int kVariableJobs = 8;  // two rounds of the 4 handlers
// A job without an outcome for this long is stuck.
constexpr auto kStall = 120s;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::pair<std::string, int> HostPort(const std::string& addr) {
  const auto colon = addr.rfind(':');
  return {addr.substr(0, colon), std::atoi(addr.c_str() + colon + 1)};
}

// A "VmRSS" / "VmHWM" line of /proc/<pid>/status, in MiB.
double StatusMiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;  // kB
  }
  return 0;
}

// Sets the peak (VmHWM) of `pid` back to its RSS now.
bool ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

bool Settled(const gw::Job& j) {
  return j.state == gw::JobState::kCompleted || j.state == gw::JobState::kIncident || j.failures > 0;
}

struct Row {
  std::string name;
  std::string outcome;
  double before = 0, peak = 0;
  double after[3] = {0, 0, 0};  // 1, 3 and 5 s after the last job settled
};

int Run(const std::string& binary) {
  const std::string redis_addr = Env("DRAVIK_TEST_REDIS"), mqtt_addr = Env("DRAVIK_TEST_MQTT"),
                    mongo_uri = Env("DRAVIK_TEST_MONGO");
  if (redis_addr.empty() || mqtt_addr.empty() || mongo_uri.empty()) {
    std::cerr << "memory_bench: DRAVIK_TEST_REDIS, DRAVIK_TEST_MQTT and DRAVIK_TEST_MONGO must be set (scripts/servers "
                 "env)\n";
    return 2;
  }
  const std::string project = "bench-memory-" + std::to_string(::getpid());

  dravik::service::redisdb::Options ro;
  ro.password = Env("DRAVIK_TEST_REDIS_PASSWORD");
  auto redis = dravik::service::redisdb::RedisClient::New(redis_addr, ro);
  const json::Object token{
      {"tokenType", "Bearer"}, {"expiresAt", static_cast<int64_t>(std::time(nullptr)) + 3600}, {"accessToken", kToken}};
  if (auto r = redis->HSet(Context::Background(), "authToken", {{project, *json::Marshal(json::Value(token))}}); !r) {
    std::cerr << "memory_bench: seeding the token: " << r.error().Text() << "\n";
    return 2;
  }
  struct Cleanup {
    std::shared_ptr<dravik::service::redisdb::RedisClient> redis;
    std::string project;
    ~Cleanup() {
      if (auto r = redis->HDel(Context::Background(), "authToken", {project}); !r)
        std::cerr << "memory_bench: removing the token: " << r.error().Text() << "\n";
      (void)redis->Close();
    }
  } cleanup{redis, project};

  auto gateway = gw::GatewayStandIn::Start({});
  if (!gateway) {
    std::cerr << "memory_bench: gateway stand-in: " << gateway.error().Text() << "\n";
    return 2;
  }
  auto platform = pf::PlatformStandIn::Start({.port = 0, .token = kToken, .observer = {}});
  if (!platform) {
    std::cerr << "memory_bench: platform stand-in: " << platform.error().Text() << "\n";
    return 2;
  }

  char dir_template[] = "/tmp/dravik-memory-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    std::perror("memory_bench: mkdtemp");
    return 2;
  }
  const std::string dir = dir_template;
  const auto [mqtt_host, mqtt_port] = HostPort(mqtt_addr);
  // Default worker settings (4 handlers); log level 2 (errors).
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
      {"API", json::Object{{"Schema", "http"}, {"Host", (*platform)->host()}, {"Timeout", 60}}},
      {"Zeebe", json::Object{{"GatewayAddress", (*gateway)->address()}, {"UsePlaintextConnection", true}}},
  };
  const std::string path = dravik::e2e::WriteConfig(config, dravik::e2e::Format::kYAML, dir, "dravik");
  auto child = std::make_unique<dravik::e2e::Child>(std::vector<std::string>{binary, "-c", path}, dir, "dravik",
                                                    std::map<std::string, std::string>{});
  if (!child->started()) {
    std::cerr << "memory_bench: could not start " << binary << "\n";
    return 2;
  }
  const pid_t pid = child->pid();
  auto fail = [&](const std::string& why) {
    std::cerr << "memory_bench: " << why << "\ndravik's stderr (" << dir << "/dravik.stderr):\n" << child->Stderr();
    return 1;
  };

  if (!gw::GatewayStandIn::WaitFor([&] { return (*gateway)->ActivationsInFlight() > 0 || !child->Running(); }, 20s) ||
      !child->Running())
    return fail("dravik did not start serving");
  std::this_thread::sleep_for(1s);  // start-up allocations settle
  const double idle = StatusMiB(pid, "VmRSS");

  // The alarm job of the load benchmark: one warning query.
  gw::NewJob alarm;
  alarm.type = kJobType;
  alarm.element_id = kElement;
  const std::string alarm_config = *json::Marshal(json::Value(json::Object{
      {"selectType", "报警相关统计"}, {"query", json::Object{{"filter", json::Object{{"status", "未处理"}}}}}}));
  alarm.custom_headers = *json::Marshal(json::Value(json::Object{{"config", alarm_config}}));
  alarm.variables = *json::Marshal(json::Value(json::Object{{"#project", project}}));
  const pf::Reply small_reply{200, R"([{"id":"w1"},{"id":"w2"},{"id":"w3"}])"};

  // Runs `jobs` at once and reads the figures; the reply stays as set.
  std::vector<Row> rows;
  auto measure = [&](const std::string& name, const std::vector<gw::NewJob>& jobs) -> bool {
    Row row{name, "", StatusMiB(pid, "VmRSS"), 0, {}};
    if (!ResetPeak(pid)) {
      std::cerr << "memory_bench: cannot reset dravik's peak RSS (/proc/" << pid << "/clear_refs)\n";
      return false;
    }
    std::vector<int64_t> keys;
    for (const auto& j : jobs) keys.push_back((*gateway)->CreateJob(j));
    const auto started = Clock::now();
    int completed = 0, failed = 0;
    std::string why;
    for (;;) {
      completed = failed = 0;
      for (int64_t key : keys) {
        const auto j = (*gateway)->GetJob(key);
        if (!j || !Settled(*j)) continue;
        if (j->state == gw::JobState::kCompleted) {
          ++completed;
        } else {
          ++failed;
          why = j->error_message;
        }
      }
      if (completed + failed == static_cast<int>(keys.size())) break;
      if (!child->Running() || Clock::now() - started > kStall) return false;
      std::this_thread::sleep_for(20ms);
    }
    const auto settled = Clock::now();
    row.peak = StatusMiB(pid, "VmHWM");
    row.outcome = std::to_string(completed) + " completed";
    if (failed > 0) {
      if (why.size() > 60) why = why.substr(0, 57) + "...";
      row.outcome += ", " + std::to_string(failed) + " failed (" + why + ")";
    }
    std::printf("memory_bench: %s: %s in %.2f s\n", name.c_str(), row.outcome.c_str(),
                std::chrono::duration<double>(settled - started).count());
    std::fflush(stdout);
    int i = 0;
    for (const auto at : {1s, 3s, 5s}) {
      std::this_thread::sleep_until(settled + at);
      row.after[i++] = StatusMiB(pid, "VmRSS");
    }
    rows.push_back(row);
    return true;
  };

  size_t count = 0;
  (*platform)->SetReply(pf::kWarningPath, {200, dravik::bench::WarningRecords(kReplyBytes, count)});
  const std::string records_name = "warning reply: " + std::to_string(count) + " records, just under 64 MiB";
  if (!measure(records_name, {alarm})) return fail(records_name + ": no outcome");

  (*platform)->SetReply(pf::kWarningPath, {200, dravik::bench::OneDigitNumbers(kReplyBytes, count)});
  const std::string digits_name = "warning reply: " + std::to_string(count) + " one-digit numbers, just under 64 MiB";
  if (!measure(digits_name, {alarm})) return fail(digits_name + ": no outcome");

  (*platform)->SetReply(pf::kWarningPath, small_reply);
  gw::NewJob big_vars = alarm;
  big_vars.variables =
      *json::Marshal(json::Value(json::Object{{"#project", project}, {"blob", std::string(kVariableBytes, 'x')}}));
  const std::string vars_name = std::to_string(kVariableJobs) + " jobs with a 3 MB text variable";
  if (!measure(vars_name, std::vector<gw::NewJob>(kVariableJobs, big_vars))) return fail(vars_name + ": no outcome");

  child->Signal(SIGINT);
  if (!child->Wait(10s)) std::cerr << "memory_bench: dravik still runs 10 s after the interrupt\n";

  std::printf(
      "\nmemory_bench: dravik's RSS (VmRSS; peak: VmHWM, reset as each run starts), default worker settings\n\n");
  std::printf("idle RSS: %.1f MiB\n\n", idle);
  std::printf("| run | outcome | RSS before | peak RSS | RSS +1 s | RSS +3 s | RSS +5 s | +5 s / idle |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows)
    std::printf("| %s | %s | %.1f MiB | %.1f MiB | %.1f MiB | %.1f MiB | %.1f MiB | %.1f× |\n", r.name.c_str(),
                r.outcome.c_str(), r.before, r.peak, r.after[0], r.after[1], r.after[2], r.after[2] / idle);
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: memory_bench [dravik binary]\n";
    return 2;
  }
  return Run(argc > 1 ? argv[1] : DRAVIK_BINARY);
}
