// memory_bench: the real dravik binary's memory around big jobs, on 127.0.0.1 against an
// in-process gateway stand-in and platform stand-in. Reads dravik's RSS when idle, then for
// each run (one alarm job whose warning reply is just under 64 MiB of warning records; the
// same with 64 MiB of one-digit numbers; jobs whose variables hold a 3 MB text; a reply whose
// trailer fields never end, on a dravik of its own) its peak RSS
// and its RSS 1, 3 and 5 s after the last job settled, and prints a table. Single-threaded
// main; the stand-ins run their own server threads. Not run by ctest: its figures go into
// the README (scripts/bench-memory), never into assertions.
//
//   memory_bench [DRAVIK]   (another dravik binary to measure, default the one built beside;
//                            needs DRAVIK_TEST_REDIS, DRAVIK_TEST_MQTT and DRAVIK_TEST_MONGO,
//                            see scripts/servers)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/big_replies.h"
#include "bench/harness.h"
#include "service/util/json/json.h"
#include "tests/mocks/http/raw_server.h"
#include "tests/stand_ins/gateway/gateway.h"
#include "tests/stand_ins/platform/platform.h"

namespace {

namespace fs = std::filesystem;
namespace json = dravik::service::json;
namespace gw = dravik::stand_ins::gateway;
namespace pf = dravik::stand_ins::platform;
using dravik::bench::kElement;
using dravik::bench::kJobType;
using dravik::bench::StatusMiB;
using dravik::service::http::testing::RawServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Under the transport's 64 MiB cap on reply bodies.
constexpr size_t kReplyBytes = (size_t{64} << 20) - (size_t{64} << 10);
constexpr size_t kVariableBytes = 3'000'000;
constexpr int kVariableJobs = 8;  // two rounds of the 4 handlers
// A job without an outcome for this long is stuck.
constexpr auto kStall = 120s;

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

// The alarm job of the load benchmark, for `project`: one warning query.
gw::NewJob AlarmJob(const std::string& project) {
  gw::NewJob alarm;
  alarm.type = kJobType;
  alarm.element_id = kElement;
  const std::string alarm_config = *json::Marshal(json::Value(json::Object{
      {"selectType", "报警相关统计"}, {"query", json::Object{{"filter", json::Object{{"status", "未处理"}}}}}}));
  alarm.custom_headers = *json::Marshal(json::Value(json::Object{{"config", alarm_config}}));
  alarm.variables = *json::Marshal(json::Value(json::Object{{"#project", project}}));
  return alarm;
}

// Runs `jobs` at once on `h`'s dravik and adds the figures to `rows`; false when they do not
// all settle.
bool Measure(dravik::bench::Harness& h, const std::string& name, const std::vector<gw::NewJob>& jobs,
             std::vector<Row>& rows) {
  const pid_t pid = h.pid();
  Row row{name, "", StatusMiB(pid, "VmRSS"), 0, {}};
  if (!ResetPeak(pid)) {
    std::cerr << "memory_bench: cannot reset dravik's peak RSS (/proc/" << pid << "/clear_refs)\n";
    return false;
  }
  std::vector<int64_t> keys;
  keys.reserve(jobs.size());
  for (const auto& j : jobs) keys.push_back(h.gateway().CreateJob(j));
  const auto started = Clock::now();
  int completed = 0, failed = 0;
  std::string why;
  for (;;) {
    completed = failed = 0;
    for (int64_t key : keys) {
      const auto j = h.gateway().GetJob(key);
      if (!j || !Settled(*j)) continue;
      if (j->state == gw::JobState::kCompleted) {
        ++completed;
      } else {
        ++failed;
        why = j->error_message;
      }
    }
    if (completed + failed == static_cast<int>(keys.size())) break;
    if (!h.child().Running() || Clock::now() - started > kStall) return false;
    std::this_thread::sleep_for(20ms);
  }
  const auto settled = Clock::now();
  row.peak = StatusMiB(pid, "VmHWM");
  row.outcome = std::to_string(completed) + " completed";
  if (failed > 0) {
    if (const size_t cause = why.rfind("\": "); cause != std::string::npos) why = why.substr(cause + 3);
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
}

// A platform that answers every request with a chunked body followed by trailer fields that
// never end, until the client goes away.
RawServer::Script EndlessTrailers() {
  return dravik::service::http::testing::Streams(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n",
      "X-Trailer: " + std::string(1000, 't') + "\r\n");
}

int Run(const std::string& binary) {
  auto h =
      dravik::bench::Harness::Start({.name = "memory_bench", .kind = "memory", .binary = binary, .api_timeout = 60});
  if (!h) return 2;
  auto& platform = h->platform();
  const std::string& project = h->project();

  if (!h->WaitServing()) return h->Fail("dravik did not start serving");
  const double idle = StatusMiB(h->pid(), "VmRSS");
  const gw::NewJob alarm = AlarmJob(project);
  const pf::Reply small_reply{200, R"([{"id":"w1"},{"id":"w2"},{"id":"w3"}])"};
  std::vector<Row> rows;
  auto measure = [&](const std::string& name, const std::vector<gw::NewJob>& jobs) {
    return Measure(*h, name, jobs, rows);
  };

  size_t count = 0;
  platform.SetReply(pf::kWarningPath, {200, dravik::bench::WarningRecords(kReplyBytes, count)});
  const std::string records_name = "warning reply: " + std::to_string(count) + " records, just under 64 MiB";
  if (!measure(records_name, {alarm})) return h->Fail(records_name + ": no outcome");

  platform.SetReply(pf::kWarningPath, {200, dravik::bench::OneDigitNumbers(kReplyBytes, count)});
  const std::string digits_name = "warning reply: " + std::to_string(count) + " one-digit numbers, just under 64 MiB";
  if (!measure(digits_name, {alarm})) return h->Fail(digits_name + ": no outcome");

  platform.SetReply(pf::kWarningPath, small_reply);
  gw::NewJob big_vars = alarm;
  big_vars.variables =
      *json::Marshal(json::Value(json::Object{{"#project", project}, {"blob", std::string(kVariableBytes, 'x')}}));
  const std::string vars_name = std::to_string(kVariableJobs) + " jobs with a 3 MB text variable";
  if (!measure(vars_name, std::vector<gw::NewJob>(kVariableJobs, big_vars))) return h->Fail(vars_name + ": no outcome");

  h->Stop();
  fs::remove_all(h->dir());
  h.reset();

  // Endless trailer fields, on a dravik of its own whose platform is a raw server: the header
  // cap ends the request, and RSS must not grow with what the server sends.
  RawServer trailers(EndlessTrailers());
  auto t = dravik::bench::Harness::Start({.name = "memory_bench",
                                          .kind = "memory",
                                          .binary = binary,
                                          .api_timeout = 10,
                                          .api_host = "127.0.0.1:" + std::to_string(trailers.port())});
  if (!t) return 2;
  if (!t->WaitServing()) return t->Fail("dravik did not start serving");
  const std::string trailers_name = "a reply whose trailer fields never end";
  if (!Measure(*t, trailers_name, {AlarmJob(t->project())}, rows)) return t->Fail(trailers_name + ": no outcome");
  t->Stop();
  fs::remove_all(t->dir());

  std::printf("\nmemory_bench: dravik's RSS (VmRSS; peak: VmHWM, reset as each run starts), fixed worker settings\n\n");
  std::printf("idle RSS: %.1f MiB\n\n", idle);
  std::printf("| run | outcome | RSS before | peak RSS | RSS +1 s | RSS +3 s | RSS +5 s | +5 s / idle |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows)
    std::printf("| %s | %s | %.1f MiB | %.1f MiB | %.1f MiB | %.1f MiB | %.1f MiB | %.1f× |\n", r.name.c_str(),
                r.outcome.c_str(), r.before, r.peak, r.after[0], r.after[1], r.after[2], r.after[2] / idle);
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
