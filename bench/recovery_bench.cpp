// recovery_bench: how soon the real dravik binary is back at work after a server that its jobs
// need returns from an outage. One server a run: dravik serves a job, the server is taken away
// for the outage (its process ended and its port closed; with --hung its process paused), it
// returns on the same port with what a restarted server lost seeded again, and the bench prints
// one table row: the seconds from the return (the server listening again) to the first job
// completed after it, and how the jobs handed in meanwhile ended. A fresh job is handed in every
// 0.5 s while fewer than 2 are open, so that no job's own retries bound the figure. Single-
// threaded main; the stand-ins run their own server threads. Not run by ctest: its figures go
// into the README (scripts/bench-recovery), never into assertions.
//
//   recovery_bench SERVER [--outage SECONDS] [--hung] [--quiet] [--give-up SECONDS]
//   SERVER: redis, redis-cluster, mongo, platform, oauth, gateway; --hung: the server's process
//   is paused, not ended (not for the in-process stand-ins: oauth, gateway); --quiet: no job
//   is handed in during the outage, so dravik meets the return with the connections it kept;
//   --give-up: seconds after the return without a job (300)
//   (needs DRAVIK_TEST_REDIS, DRAVIK_TEST_MQTT and DRAVIK_TEST_MONGO, see scripts/servers; the
//    server it takes away is its own, on free ports, so that runs go side by side)
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "service/context/context.h"
#include "service/init/mongodb/client.h"
#include "service/init/mongodb/operations.h"
#include "service/util/json/json.h"
#include "tests/e2e/child.h"
#include "tests/e2e/jobs.h"
#include "tests/e2e/own_server.h"
#include "tests/mocks/env/env_testing.h"
#include "tests/mocks/mongodb/mongodb_testing.h"
#include "tests/stand_ins/gateway/gateway.h"
#include "tests/stand_ins/gateway/token_endpoint.h"

namespace {

namespace fs = std::filesystem;
namespace json = dravik::service::json;
namespace gw = dravik::stand_ins::gateway;
namespace mongodb = dravik::service::mongodb;
namespace redisdb = dravik::service::redisdb;
using dravik::bench::Harness;
using dravik::bench::kElement;
using dravik::bench::kJobType;
using dravik::e2e::Child;
using dravik::e2e::Eventually;
using dravik::e2e::OwnServer;
using dravik::e2e::TcpOpen;
using dravik::service::Context;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Set by SIGINT or SIGTERM: the run ends early, and what it started goes with it.
volatile std::sig_atomic_t g_interrupted = 0;
void Interrupt(int /*sig*/) { g_interrupted = 1; }

// Jobs are handed in at most this often, and only while fewer than kMostOpen are open.
constexpr auto kFeedEvery = 500ms;
constexpr int kMostOpen = 2;
// Jobs handed in at once before the outage: twice the worker's 4 handlers.
constexpr int kWarmUpJobs = 8;
// The tokens of the OAuth case live this long: one is fetched after any outage longer.
constexpr int kTokenSeconds = 10;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string OneDecimal(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// A port that is free, as is the port 10000 above it (a cluster node's bus).
int FreePortPair() {
  for (int tries = 0; tries < 100; ++tries) {
    const int p = dravik::testing::UnusedPort();
    if (p > 0 && p + 10000 < 65536 && !TcpOpen("127.0.0.1", p + 10000)) return p;
  }
  return 0;
}

// Starts `s`; false, with the reason on standard error, when it does not listen.
bool Started(OwnServer& s) {
  auto r = s.Start();
  if (!r) std::cerr << "recovery_bench: " << r.error().Text() << "\n";
  return r.has_value();
}

// One server that a job needs: how it is run, taken away and brought back.
class Target {
 public:
  virtual ~Target() = default;
  virtual const char* job_config() const { return dravik::e2e::kAlarmConfig; }
  virtual const char* want() const { return dravik::e2e::kAlarmResult; }
  virtual bool CanHang() const { return false; }
  // Before dravik starts: its own servers, dravik's settings for them.
  virtual bool Prepare(Harness::Options& /*o*/, const std::string& /*dir*/) { return true; }
  // After dravik started, before its first job.
  virtual bool Ready(Harness& /*h*/) { return true; }
  // After the healthy job, right before the outage.
  virtual bool BeforeOutage(Harness& /*h*/) { return true; }
  virtual void TakeAway(Harness& h, bool hung) = 0;
  // Returns once the server listens again.
  virtual bool BringBack(Harness& h, bool hung) = 0;
  // What a restarted server lost, written again.
  virtual bool Reseed(Harness& /*h*/) { return true; }
  // Removes what the run left in the shared servers.
  virtual void Finish(Harness& /*h*/) {}
};

// Runs `write` until it succeeds, at most 30 s: a cluster takes a moment to be whole again.
bool Until(const char* what, const std::function<dravik::service::Result<void>()>& write) {
  std::string last;
  const bool ok = Eventually(
      [&] {
        auto r = write();
        if (!r) last = r.error().Text();
        return r.has_value();
      },
      30s);
  if (!ok) std::cerr << "recovery_bench: " << what << ": " << last << "\n";
  return ok;
}

// The worksheet's schema in the project's database of the store at `uri`, through a client of
// its own.
dravik::service::Result<void> InsertSchema(const std::string& uri, const std::string& project) {
  auto opened = mongodb::NewMongoDB(mongodb::testing::TestSettings(uri));
  if (opened.error) {
    if (opened.cleanup) opened.cleanup();
    return *opened.error;
  }
  auto schema = json::Parse(dravik::e2e::kWorksheetSchema);
  dravik::service::Result<void> out;
  if (!schema) {
    out = schema.error();
  } else if (auto r =
                 mongodb::InsertMany(Context::Background(), opened.client->Collection(project, "table"), {*schema});
             !r) {
    out = r.error();
  }
  if (opened.cleanup) opened.cleanup();
  return out;
}

void DropDatabase(const std::string& uri, const std::string& project) {
  auto opened = mongodb::NewMongoDB(mongodb::testing::TestSettings(uri));
  if (!opened.error) (void)opened.client->DropDatabase(Context::Background(), project);
  if (opened.cleanup) opened.cleanup();
}

// A server process that the worksheet job needs: it reads the worksheet's schema through the
// record cache, Redis first, then the store.
class WorksheetTarget : public Target {
 public:
  const char* job_config() const override { return dravik::e2e::kWorksheetConfig; }
  const char* want() const override { return dravik::e2e::kWorksheetResult; }
  bool CanHang() const override { return true; }
};

// Redis, one node or a 3-node cluster of the run's own.
class RedisTarget final : public WorksheetTarget {
 public:
  explicit RedisTarget(bool cluster) : cluster_(cluster) {}

  bool Prepare(Harness::Options& o, const std::string& dir) override {
    for (int i = 0; i < (cluster_ ? 3 : 1); ++i) {
      const int port = FreePortPair();
      std::vector<std::string> argv{"/usr/bin/redis-server",
                                    "--port",
                                    std::to_string(port),
                                    "--bind",
                                    "127.0.0.1",
                                    "--save",
                                    "",
                                    "--appendonly",
                                    "no",
                                    "--dir",
                                    dir};
      if (cluster_) {
        // nodes-<port>.conf keeps the node's identity and slots across its restart.
        for (const std::string a :
             {"--cluster-enabled", "yes", "--cluster-node-timeout", "5000", "--cluster-config-file"})
          argv.push_back(a);
        argv.push_back("nodes-" + std::to_string(port) + ".conf");
      }
      nodes_.push_back(std::make_unique<OwnServer>("redis", argv, dir, port));
      if (!Started(*nodes_.back())) return false;
      o.redis_addrs.push_back(nodes_.back()->address());
    }
    o.redis_type = cluster_ ? "cluster" : "single";
    if (cluster_) {
      std::vector<std::string> argv{"/usr/bin/redis-cli", "--cluster", "create"};
      for (const auto& a : o.redis_addrs) argv.push_back(a);
      for (const std::string a : {"--cluster-replicas", "0", "--cluster-yes"}) argv.push_back(a);
      Child create(argv, dir, "cluster-create", {});
      if (create.Wait(30s) != std::optional<int>(0)) {
        std::cerr << "recovery_bench: redis-cli --cluster create failed: " << create.Stdout() << create.Stderr()
                  << "\n";
        return false;
      }
      // The nodes agree on the slots a moment after the create.
      return Until("the new cluster", [&]() -> dravik::service::Result<void> {
        auto c = redisdb::RedisClusterClient::New(o.redis_addrs, {});
        auto r = c->Set(Context::Background(), "recovery-bench-ready", redisdb::Arg("1"), std::chrono::seconds(60));
        (void)c->Close();
        if (!r) return r.error();
        return {};
      });
    }
    return true;
  }
  bool Ready(Harness& h) override {
    if (!Reseed(h)) return false;  // the token, once the cluster is whole
    return Until("the worksheet's schema", [&] { return InsertSchema(h.mongo_uri(), h.project()); });
  }
  void TakeAway(Harness& /*h*/, bool hung) override {
    for (auto& n : nodes_) hung ? n->Pause() : n->Stop();
  }
  bool BringBack(Harness& /*h*/, bool hung) override {
    for (auto& n : nodes_) {
      if (hung) {
        n->Resume();
      } else if (!Started(*n)) {
        return false;
      }
    }
    return true;
  }
  bool Reseed(Harness& h) override {
    return Until("seeding the token", [&] { return h.SeedToken(); });
  }
  void Finish(Harness& h) override { DropDatabase(h.mongo_uri(), h.project()); }

 private:
  bool cluster_;
  std::vector<std::unique_ptr<OwnServer>> nodes_;
};

// The store, a MongoDB-protocol stand-in of the run's own. Without the schema in the record
// cache the worksheet job must read the store.
class MongoTarget final : public WorksheetTarget {
 public:
  explicit MongoTarget(bool hung) : hung_(hung) {}

  bool Prepare(Harness::Options& o, const std::string& dir) override {
    const int port = dravik::testing::UnusedPort();
    server_ = std::make_unique<OwnServer>(
        "mongo",
        std::vector<std::string>{"/usr/bin/python3",
                                 std::string(DRAVIK_SOURCE_DIR) + "/tests/stand_ins/mongo/mongo_stand_in.py", "--port",
                                 std::to_string(port), "--pidfile", dir + "/mongo.pid"},
        dir, port);
    if (!Started(*server_)) return false;
    o.mongo_uri = "mongodb://" + server_->address();
    return true;
  }
  bool Ready(Harness& h) override { return Reseed(h); }
  bool BeforeOutage(Harness& h) override {
    redisdb::Options ro;
    ro.password = dravik::testing::Env("DRAVIK_TEST_REDIS_PASSWORD").value_or("");
    auto redis = redisdb::RedisClient::New(dravik::testing::Env("DRAVIK_TEST_REDIS").value_or(""), ro);
    auto r = redis->Del(Context::Background(), {h.project() + "/table"});
    (void)redis->Close();
    if (!r) std::cerr << "recovery_bench: clearing the cached schema: " << r.error().Text() << "\n";
    return r.has_value();
  }
  void TakeAway(Harness& /*h*/, bool hung) override { hung ? server_->Pause() : server_->Stop(); }
  bool BringBack(Harness& /*h*/, bool hung) override {
    if (!hung) return Started(*server_);
    server_->Resume();
    return true;
  }
  bool Reseed(Harness& h) override {
    // A paused stand-in kept its documents; a restarted one starts empty.
    if (seeded_ && hung_) return true;
    seeded_ = true;
    return Until("the worksheet's schema", [&] { return InsertSchema(h.mongo_uri(), h.project()); });
  }

 private:
  const bool hung_;
  std::unique_ptr<OwnServer> server_;
  bool seeded_ = false;
};

// The platform's HTTP services: the stand-in as a process of the run's own, so that ending it
// resets the connections that dravik keeps (an in-process server would serve them on while it
// stops).
class PlatformTarget final : public Target {
 public:
  bool CanHang() const override { return true; }
  bool Prepare(Harness::Options& o, const std::string& dir) override {
    const int port = dravik::testing::UnusedPort();
    server_ =
        std::make_unique<OwnServer>("platform",
                                    std::vector<std::string>{DRAVIK_PLATFORM_STAND_IN, "--port", std::to_string(port),
                                                             "--token", dravik::bench::kToken},
                                    dir, port);
    if (!Started(*server_)) return false;
    o.api_host = server_->address();
    return true;
  }
  void TakeAway(Harness& /*h*/, bool hung) override { hung ? server_->Pause() : server_->Kill(); }
  bool BringBack(Harness& /*h*/, bool hung) override {
    if (!hung) return Started(*server_);
    server_->Resume();
    return true;
  }

 private:
  std::unique_ptr<OwnServer> server_;
};

// The engine's gateway (the in-process stand-in, restarted empty on its port).
class GatewayTarget final : public Target {
 public:
  void TakeAway(Harness& h, bool /*hung*/) override { h.StopGateway(); }
  bool BringBack(Harness& h, bool /*hung*/) override {
    auto r = h.RestartGateway();
    if (!r) std::cerr << "recovery_bench: the gateway stand-in: " << r.error().Text() << "\n";
    return r.has_value();
  }
};

// The engine's OAuth token endpoint: dravik runs with client credentials, the gateway takes
// only the token issued last, and tokens live kTokenSeconds.
class OAuthTarget final : public Target {
 public:
  bool Prepare(Harness::Options& o, const std::string& /*dir*/) override {
    port_ = dravik::testing::UnusedPort();
    if (!StartEndpoint()) return false;
    o.env = {{"ZEEBE_CLIENT_ID", kClientId},
             {"ZEEBE_CLIENT_SECRET", kClientSecret},
             {"ZEEBE_AUTHORIZATION_SERVER_URL", endpoint_->url()}};
    return true;
  }
  bool Ready(Harness& h) override {
    std::lock_guard<std::mutex> lock(mu_);
    gateway_ = &h.gateway();
    gateway_->RequireAuthorization(last_.empty() ? "Bearer (none issued yet)" : last_);
    return true;
  }
  void TakeAway(Harness& /*h*/, bool /*hung*/) override { endpoint_.reset(); }
  bool BringBack(Harness& /*h*/, bool /*hung*/) override { return StartEndpoint(); }

 private:
  static constexpr const char* kClientId = "recovery";
  static constexpr const char* kClientSecret = "recovery-secret";

  bool StartEndpoint() {
    // Tokens of each run of the endpoint are told apart: the first of a new run is not the old one.
    auto started = gw::TokenEndpoint::Start({.client_id = kClientId,
                                             .client_secret = kClientSecret,
                                             .port = port_,
                                             .expires_in_seconds = kTokenSeconds,
                                             .token_type = "Bearer",
                                             .token_prefix = "run" + std::to_string(++runs_) + "-token-"},
                                            [this](const std::string& authorization) {
                                              std::lock_guard<std::mutex> lock(mu_);
                                              last_ = authorization;
                                              if (gateway_) gateway_->RequireAuthorization(authorization);
                                            });
    if (!started) {
      std::cerr << "recovery_bench: the token endpoint: " << started.error().Text() << "\n";
      return false;
    }
    endpoint_ = std::move(*started);
    return true;
  }

  int port_ = 0;
  int runs_ = 0;
  std::unique_ptr<gw::TokenEndpoint> endpoint_;
  std::mutex mu_;
  gw::GatewayStandIn* gateway_ = nullptr;  // guarded by mu_: the endpoint's thread calls back
  std::string last_;                       // guarded by mu_
};

// Hands in a fresh job every kFeedEvery while fewer than kMostOpen are open.
class Feeder {
 public:
  Feeder(std::string project, const char* config)
      : headers_(*json::Marshal(json::Value(json::Object{{"config", config}}))),
        variables_(*json::Marshal(json::Value(json::Object{{"#project", project}, {"input", 1}}))) {}

  // The gateway's jobs after this tick.
  // The key of the last job handed in, 0 before the first.
  int64_t last_key() const { return last_key_; }

  std::vector<gw::Job> Tick(gw::GatewayStandIn& g) {
    std::vector<gw::Job> jobs = g.Jobs();
    const auto open = std::count_if(jobs.begin(), jobs.end(), [](const gw::Job& j) {
      return j.state == gw::JobState::kActivatable || j.state == gw::JobState::kActivated;
    });
    if (open < kMostOpen && Clock::now() - last_ >= kFeedEvery) {
      Create(g);
      jobs = g.Jobs();
    }
    return jobs;
  }
  int64_t Create(gw::GatewayStandIn& g) {
    last_ = Clock::now();
    gw::NewJob job;
    job.type = kJobType;
    job.element_id = kElement;
    job.custom_headers = headers_;
    job.variables = variables_;
    job.retries = 1;  // a failed job ends as an incident: the next one is a fresh job
    return last_key_ = g.CreateJob(job);
  }

 private:
  std::string headers_, variables_;
  Clock::time_point last_{};
  int64_t last_key_ = 0;
};

std::string ResultOf(const gw::Job& job) {
  auto vars = json::Parse(job.completed_variables);
  if (!vars || vars->GetObject() == nullptr) return "<not an object>";
  const json::Value* result = vars->GetObject()->Find(kElement);
  if (result == nullptr) return "<absent>";
  return json::Marshal(*result).value_or("<unencodable>");
}

// How jobs ended, by the snapshot taken when the first job after the return completed.
struct Tally {
  int failed = 0, completed_before = 0, completed_after = 0, wrong = 0, open = 0;
  std::vector<std::string> messages;  // the distinct fail messages, at most 3

  void Add(const gw::Job& j, const std::string& want, Clock::time_point back) {
    if (j.state == gw::JobState::kCompleted) {
      if (ResultOf(j) != want) {
        ++wrong;
      } else {
        ++(j.completed_at < back ? completed_before : completed_after);
      }
    } else if (j.failures > 0 || j.state == gw::JobState::kIncident) {
      ++failed;
      if (messages.size() < 3 && std::find(messages.begin(), messages.end(), j.error_message) == messages.end())
        messages.push_back(j.error_message);
    } else {
      ++open;
    }
  }
  std::string Text() const {
    std::string t = std::to_string(failed) + " failed";
    if (completed_before > 0) t += ", " + std::to_string(completed_before) + " completed before the return";
    if (completed_after > 0) t += ", " + std::to_string(completed_after) + " completed after it";
    if (wrong > 0) t += ", " + std::to_string(wrong) + " completed wrongly";
    if (open > 0) t += ", " + std::to_string(open) + " open";
    return t;
  }
};

struct Settings {
  std::string server;
  int outage = 100;
  bool hung = false;
  bool quiet = false;  // no job handed in during the outage: dravik's pools keep what they held
  int give_up = 300;
};

int Run(const Settings& s, Target& target) {
  std::string dir = "/tmp/dravik-recovery-servers-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("recovery_bench: mkdtemp");
    return 2;
  }
  struct Remove {
    std::string dir;
    ~Remove() { fs::remove_all(dir); }
  } remove{dir};

  Harness::Options o{.name = "recovery_bench", .kind = "recovery-" + s.server, .binary = DRAVIK_BINARY};
  if (!target.Prepare(o, dir)) return 2;
  auto h = Harness::Start(std::move(o));
  if (!h) return 2;
  struct Finish {
    Target& t;
    Harness& h;
    ~Finish() { t.Finish(h); }
  } finish{target, *h};
  if (!target.Ready(*h)) return h->Fail("the servers could not be set up");
  if (!h->WaitServing()) return h->Fail("dravik did not start serving");

  Feeder feeder(h->project(), target.job_config());
  // A burst, so that every handler is busy at once and dravik's pools hold a connection for
  // each, as a loaded service's do when a server goes away.
  int64_t healthy = 0;
  for (int i = 0; i < kWarmUpJobs; ++i) healthy = feeder.Create(h->gateway());
  for (int64_t key = healthy - kWarmUpJobs + 1; key <= healthy; ++key) {
    const auto served = h->gateway().WaitForOutcome(key, 30s);
    if (!served || served->state != gw::JobState::kCompleted || ResultOf(*served) != target.want())
      return h->Fail("dravik did not serve the jobs before the outage" +
                     (served ? ": " + served->error_message + ResultOf(*served) : std::string()));
  }
  if (!target.BeforeOutage(*h)) return h->Fail("the outage could not be prepared");

  // Without a gateway there is nowhere to hand jobs in.
  const bool feeds_in_outage = s.server != "gateway" && !s.quiet;
  const auto away = Clock::now();
  target.TakeAway(*h, s.hung);
  std::cerr << "recovery_bench: " << s.server << " taken away for " << s.outage << " s\n";
  while (Clock::now() - away < std::chrono::seconds(s.outage) && !g_interrupted) {
    if (feeds_in_outage) (void)feeder.Tick(h->gateway());
    std::this_thread::sleep_for(50ms);
  }
  if (!target.BringBack(*h, s.hung)) return h->Fail("the server did not come back");
  const auto back = Clock::now();
  // Keys grow: the jobs up to this one were handed in before the return. A gateway that
  // returns has none of the old ones and counts anew.
  const int64_t last_before = feeds_in_outage ? feeder.last_key() : 0;
  if (!target.Reseed(*h)) return h->Fail("what the server lost could not be seeded again");
  const double reseeded = Seconds(Clock::now() - back);

  std::optional<gw::Job> first;
  std::vector<gw::Job> jobs;
  const auto give_up = back + std::chrono::seconds(s.give_up);
  while (!first && Clock::now() < give_up && h->child().Running() && !g_interrupted) {
    jobs = feeder.Tick(h->gateway());
    for (const auto& j : jobs) {
      if (j.state != gw::JobState::kCompleted || j.completed_at < back || ResultOf(j) != target.want()) continue;
      if (!first || j.completed_at < first->completed_at) first = j;
    }
    if (!first) std::this_thread::sleep_for(50ms);
  }
  if (g_interrupted) return h->Fail("interrupted");
  if (!h->child().Running()) return h->Fail("dravik ended during the run");

  Tally during, after;
  for (const auto& j : jobs) {
    // A gateway that returned starts its keys anew: the warm-up's keys are then new jobs'.
    if ((j.key <= healthy && s.server != "gateway") || (first && j.key == first->key)) continue;
    (j.key <= last_before ? during : after).Add(j, target.want(), back);
  }
  const std::string seconds =
      first ? OneDecimal(Seconds(first->completed_at - back)) : "> " + std::to_string(s.give_up);
  const std::string outage =
      std::to_string(s.outage) + " s " + (s.hung ? "hung" : "stopped") + (s.quiet ? ", no jobs meanwhile" : "");
  std::printf("| %s | %s | %s | %s | %d |\n", s.server.c_str(), outage.c_str(), seconds.c_str(),
              feeds_in_outage ? during.Text().c_str() : "none", after.failed);
  std::fflush(stdout);
  std::cerr << "recovery_bench: " << s.server << ": reseeded " << reseeded << " s after the return\n";
  for (const auto& m : during.messages) std::cerr << "recovery_bench: failed during the outage: " << m << "\n";
  for (const auto& m : after.messages) std::cerr << "recovery_bench: failed after the return: " << m << "\n";
  h->Stop();
  if (first) {
    fs::remove_all(h->dir());
  } else {
    std::cerr << "recovery_bench: dravik's files are kept in " << h->dir() << "\n";
  }
  return 0;
}

int Usage() {
  std::cerr << "usage: recovery_bench redis|redis-cluster|mongo|platform|oauth|gateway [--outage SECONDS]"
               " [--hung] [--quiet] [--give-up SECONDS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  Settings s;
  s.server = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--hung") {
      s.hung = true;
    } else if (a == "--quiet") {
      s.quiet = true;
    } else if ((a == "--outage" || a == "--give-up") && i + 1 < argc) {
      (a == "--outage" ? s.outage : s.give_up) = std::atoi(argv[++i]);
    } else {
      return Usage();
    }
  }
  if (s.outage < 0 || s.give_up <= 0) return Usage();
  std::unique_ptr<Target> target;
  if (s.server == "redis" || s.server == "redis-cluster") {
    target = std::make_unique<RedisTarget>(s.server == "redis-cluster");
  } else if (s.server == "mongo") {
    target = std::make_unique<MongoTarget>(s.hung);
  } else if (s.server == "platform") {
    target = std::make_unique<PlatformTarget>();
  } else if (s.server == "oauth") {
    target = std::make_unique<OAuthTarget>();
  } else if (s.server == "gateway") {
    target = std::make_unique<GatewayTarget>();
  } else {
    return Usage();
  }
  if (s.hung && !target->CanHang()) {
    std::cerr << "recovery_bench: --hung pauses a server process; the " << s.server << " stand-in runs in-process\n";
    return 2;
  }
  std::signal(SIGINT, Interrupt);
  std::signal(SIGTERM, Interrupt);
  return Run(s, *target);
}
