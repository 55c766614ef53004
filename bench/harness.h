// Harness: what the benchmarks of the real binary (load_bench, memory_bench, recovery_bench) set
// up alike: the project's token in Redis, an in-process gateway stand-in and platform stand-in,
// dravik's configuration in a directory of the run's own and dravik started on it as a child
// process. The benchmark's main thread owns it and calls it; the stand-ins run their own server
// threads.
#pragma once

#ifndef DRAVIK_TESTING
#error "bench/harness.h is for tests only: link dravik_bench_harness"
#endif

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/init/redisdb/redis_client.h"
#include "tests/e2e/child.h"
#include "tests/stand_ins/gateway/gateway.h"
#include "tests/stand_ins/platform/platform.h"

namespace dravik::bench {

// The job type and element that dravik's worker serves.
inline constexpr const char* kJobType = "StatisticsNode";
inline constexpr const char* kElement = "stats";
// The project's token, in Redis and at the platform stand-in.
inline constexpr const char* kToken = "bench-token";

// A "VmRSS" / "VmHWM" line of /proc/<pid>/status, in MiB.
double StatusMiB(pid_t pid, const std::string& key);

class Harness {
 public:
  struct Options {
    std::string name;           // the benchmark's, which starts each of its messages: "load_bench"
    std::string kind;           // names the project (bench-<kind>-<pid>) and the directory (/tmp/dravik-<kind>-…)
    std::string binary;         // the dravik binary to run
    int api_timeout = 10;       // dravik's API.Timeout, in seconds
    std::string api_host = {};  // dravik's API.Host; empty: the platform stand-in
    // The Redis that dravik and the token use: "single" or "cluster" over `redis_addrs`
    // (with `redis_password`); no addresses: the single node of scripts/servers.
    std::string redis_type = "single";
    std::vector<std::string> redis_addrs = {};
    std::string redis_password = {};
    std::string mongo_uri = {};                   // empty: the stand-in of scripts/servers
    std::map<std::string, std::string> env = {};  // added to dravik's environment
  };

  // Reads the servers of scripts/servers from the environment, seeds the token, starts the
  // stand-ins, writes the configuration (fixed worker settings, log level 2: errors only, so
  // that per-job lines stay out of the figures) and starts dravik. Null when something could
  // not be set up; the reason is on standard error.
  static std::unique_ptr<Harness> Start(Options o);
  // Ends dravik (when it still runs) and the stand-ins, then removes the project's keys.
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Whether dravik serves (holds an activation open at the gateway) within 20 s; then waits
  // 1 s more for its start-up allocations to settle.
  bool WaitServing();
  // Writes `why` and dravik's standard error; returns the benchmark's exit status for it, 1.
  int Fail(const std::string& why) const;
  // Interrupts dravik and waits up to 10 s for it to end.
  void Stop();

  // Writes the project's token, valid for an hour, through a new connection (a Redis that
  // restarted has lost it, and the old connections with it).
  service::Result<void> SeedToken();
  // Takes the gateway stand-in away (its port closed, its jobs gone), and brings up an empty one
  // on the same port; gateway() is not to be called in between.
  void StopGateway();
  service::Result<void> RestartGateway();
  // The same for the platform stand-in, which comes back with its default replies.
  void StopPlatform();
  service::Result<void> RestartPlatform();

  stand_ins::gateway::GatewayStandIn& gateway() const { return *gateway_; }
  stand_ins::platform::PlatformStandIn& platform() const { return *platform_; }
  e2e::Child& child() const { return *child_; }
  pid_t pid() const { return child_->pid(); }
  const std::string& project() const { return project_; }
  const std::string& dir() const { return dir_; }  // removed by the benchmark once its run went well
  const std::string& mongo_uri() const { return mongo_uri_; }

 private:
  explicit Harness(Options o) : o_(std::move(o)) {}

  Options o_;
  std::string project_, dir_, mongo_uri_;
  int gateway_port_ = 0, platform_port_ = 0;
  std::shared_ptr<service::redisdb::internal::CommandClient> redis_;  // set once the token is seeded
  std::unique_ptr<stand_ins::gateway::GatewayStandIn> gateway_;
  std::unique_ptr<stand_ins::platform::PlatformStandIn> platform_;
  std::unique_ptr<e2e::Child> child_;
};

}  // namespace dravik::bench
