// load_bench: the real dravik binary with its fixed worker settings under load, on 127.0.0.1:
// an in-process gateway stand-in and platform stand-in, N alarm and N asset jobs whose node
// configurations hold 10 texts each. Prints jobs per second, median and p99 job latency
// (activation to completion), CPU seconds per 1,000 jobs, idle and peak RSS of the child.
// Single-threaded main; the stand-ins run their own server threads. Not run by ctest: its
// figures go into the README (scripts/bench-load), never into assertions.
//
//   load_bench [N]   (N jobs of each kind, default 2000; needs DRAVIK_TEST_REDIS,
//                     DRAVIK_TEST_MQTT and DRAVIK_TEST_MONGO, see scripts/servers)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "service/util/json/json.h"
#include "tests/stand_ins/gateway/gateway.h"

namespace {

namespace fs = std::filesystem;
namespace json = dravik::service::json;
namespace gw = dravik::stand_ins::gateway;
using dravik::bench::kElement;
using dravik::bench::kJobType;
using dravik::bench::StatusMiB;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Without progress for this long the run is stuck, not slow: it ends with an error.
constexpr auto kStall = 30s;

// The 10 texts of each configuration: the kind, plain words, numbers, two placeholders
// and one Moment.js expression, the mix the README's per-text figures describe.
constexpr const char* kMoment = "moment('2024-01-31 10:00:00').add(1,'month').format('YYYY-MM-DD HH:mm:ss')";

json::Object Filter(int texts) {
  using Pairs = std::vector<std::pair<const char*, const char*>>;
  const Pairs plain = {{"area", "东区"}, {"status", "未处理"}, {"code", "123"},
                       {"limit", "42"},  {"level", "高"},      {"kind", "设备"}};
  const Pairs scripted = {{"a", "${a}"}, {"b", "${b}+1"}, {"since", kMoment}};
  json::Object f;
  // The scripted three always, plain words and numbers for the rest of `texts`.
  for (size_t i = 0; i + scripted.size() < static_cast<size_t>(texts) && i < plain.size(); ++i)
    f.Set(plain[i].first, plain[i].second);
  for (const auto& [k, v] : scripted) f.Set(k, v);
  return f;
}

// selectType + 9 filter texts.
std::string AlarmConfig() {
  return *json::Marshal(
      json::Value(json::Object{{"selectType", "报警相关统计"}, {"query", json::Object{{"filter", Filter(9)}}}}));
}

// selectType + 7 filter texts + the computation's name and time.
std::string AssetConfig() {
  const json::Array compute{json::Object{{"name", "avg"}, {"where", json::Array{}}, {"time", "前3天"}}};
  return *json::Marshal(json::Value(json::Object{
      {"selectType", "资产相关统计"}, {"query", json::Object{{"filter", Filter(7)}}}, {"queryCompute", compute}}));
}

// utime + stime of process `pid`, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3, utime field 14, stime field 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Run(int n) {
  // The worker's own settings stay at their defaults (4 handlers, 32 jobs in hand).
  auto h =
      dravik::bench::Harness::Start({.name = "load_bench", .kind = "load", .binary = DRAVIK_BINARY, .api_timeout = 10});
  if (!h) return 2;
  auto& gateway = h->gateway();
  const pid_t pid = h->pid();
  const std::string& project = h->project();

  if (!h->WaitServing()) return h->Fail("dravik did not start serving");
  const double idle_rss = StatusMiB(pid, "VmRSS");
  const double cpu_before = CpuSeconds(pid);

  gw::NewJob alarm, asset;
  alarm.type = asset.type = kJobType;
  alarm.element_id = asset.element_id = kElement;
  alarm.custom_headers = *json::Marshal(json::Value(json::Object{{"config", AlarmConfig()}}));
  asset.custom_headers = *json::Marshal(json::Value(json::Object{{"config", AssetConfig()}}));
  alarm.variables = asset.variables =
      *json::Marshal(json::Value(json::Object{{"#project", project}, {"a", 5}, {"b", 2}}));

  const auto first_created = Clock::now();
  // Interleaved, so both kinds share the whole run.
  for (int i = 0; i < n; ++i) {
    gateway.CreateJob(alarm);
    gateway.CreateJob(asset);
  }
  const auto total = 2 * static_cast<size_t>(n);

  std::vector<gw::Job> jobs;
  size_t done = 0, last_done = 0;
  auto last_progress = Clock::now();
  while (true) {
    // Jobs() copies every record under the stand-in's lock: seldom, so that the copy does
    // not slow the gateway down. The figures come from the records' own times.
    std::this_thread::sleep_for(500ms);
    jobs = gateway.Jobs();
    done = static_cast<size_t>(std::count_if(jobs.begin(), jobs.end(), [](const gw::Job& j) {
      return j.state == gw::JobState::kCompleted || j.state == gw::JobState::kIncident || j.failures > 0;
    }));
    if (done == total) break;
    if (done != last_done) {
      last_done = done;
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress > kStall) {
      return h->Fail(std::to_string(total - done) + " of " + std::to_string(total) + " jobs without an outcome after " +
                     std::to_string(kStall.count()) + " s without progress");
    }
    if (!h->child().Running()) return h->Fail("dravik ended during the run");
  }
  const double cpu = CpuSeconds(pid) - cpu_before;
  const double peak_rss = StatusMiB(pid, "VmHWM");

  h->Stop();

  std::vector<double> latencies;
  latencies.reserve(total);
  Clock::time_point last_completed = first_created;
  int failed = 0;
  for (const auto& j : jobs) {
    if (j.state != gw::JobState::kCompleted) {
      if (++failed <= 5)
        std::cerr << "load_bench: job " << j.key << " is " << gw::StateName(j.state) << ": " << j.error_message << "\n";
      continue;
    }
    latencies.push_back(Ms(j.completed_at - j.activated_at));
    last_completed = std::max(last_completed, j.completed_at);
  }
  if (failed > 0) return h->Fail(std::to_string(failed) + " of " + std::to_string(total) + " jobs did not complete");
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * static_cast<double>(latencies.size())))];
  };
  const double seconds = std::chrono::duration<double>(last_completed - first_created).count();

  std::printf("load_bench: %d alarm + %d asset jobs, 10 texts each, fixed worker settings (4 handlers)\n\n", n, n);
  std::printf("| jobs/s | latency median | latency p99 | CPU s per 1,000 jobs | peak RSS | idle RSS |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::printf("| %.0f | %.1f ms | %.1f ms | %.2f | %.1f MiB | %.1f MiB |\n", static_cast<double>(total) / seconds,
              at(0.5), at(0.99), cpu * 1000.0 / static_cast<double>(total), peak_rss, idle_rss);
  std::printf("\n(%zu jobs in %.2f s; dravik used %.2f CPU s; platform requests %zu)\n", total, seconds, cpu,
              h->platform().Requests().size());
  fs::remove_all(h->dir());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 2000;
  if (argc > 1) n = std::atoi(argv[1]);
  if (n <= 0) {
    std::cerr << "usage: load_bench [jobs of each kind, default 2000]\n";
    return 2;
  }
  return Run(n);
}
