// The job worker against the gateway stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "service/init/zeebe/client.h"
#include "tests/stand_ins/gateway/gateway.h"

namespace dravik::service::zeebe {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
namespace gw = stand_ins::gateway;

constexpr milliseconds kWait = 10s;  // upper bound for anything to happen; never reached when all is well

// Returns false if `condition` has not held within kWait. Every use sits in ASSERT_TRUE, so a test
// stops there instead of checking state that never arrived.
bool WaitFor(const std::function<bool()>& condition) { return gw::GatewayStandIn::WaitFor(condition, kWait); }

// A gateway stand-in and a plain-text client on it.
struct Fixture {
  std::unique_ptr<gw::GatewayStandIn> gateway;
  std::shared_ptr<Client> client;

  explicit Fixture(gw::Options options = {}) {
    auto g = gw::GatewayStandIn::Start(std::move(options));
    EXPECT_TRUE(g) << g.error().Text();
    gateway = std::move(*g);
    ClientSettings s;
    s.gateway_address = gateway->address();
    s.use_plaintext = true;
    auto c = NewClient(s);
    EXPECT_TRUE(c) << c.error().Text();
    client = *c;
  }
  // client is declared after gateway, so it is destroyed first. Its Close result is discarded
  // because a test may have closed it already, as ClientCloseStopsItsWorkers does.
  ~Fixture() {
    if (client) (void)client->Close();
  }
};

// Quick polls for tests that do not check the defaults.
JobWorkerOptions Fast(std::string type) {
  // A 20 ms poll, a 200 ms long poll and a 2 s call deadline give several activations per second.
  // Every other option keeps its default.
  JobWorkerOptions o;
  o.job_type = std::move(type);
  o.poll_interval = 20ms;
  o.request_timeout = 200ms;
  o.request_deadline = 2s;
  return o;
}

// Holds handlers until released; counts how many run at once.
class Gate {
 public:
  // Counts the entry and the peak number of holders before waiting, so most() shows how many
  // handlers were inside at once: for example 4 with four threads and five jobs.
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    most_ = std::max(most_, ++running_);
    // Once the gate is open it stays open. Later entries pass straight through and are still
    // counted.
    cv_.wait(lock, [this] { return open_; });
    --running_;
  }
  // notify_all, so every held handler goes on, not just one.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int entered() const {
    std::lock_guard lock(mu_);
    return entered_;
  }
  int most() const {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  // mutable so the const readers can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0, running_ = 0, most_ = 0;
};

// Each job call gets 5 s, under kWait, so a stuck call fails its own check before the test's wait
// runs out.
Context JobContext() { return Context::Background().WithTimeout(5s); }

// Only job_type differs from the defaults. The test checks what the worker sends in its
// activations and what the handler receives.
TEST(JobWorkerTest, ActivatesWithTheDefaultSettings) {
  Fixture f;
  const int64_t key = f.gateway->CreateJob({.type = "StatisticsNode",
                                            .custom_headers = R"({"config":"{}"})",
                                            .variables = R"({"#project":"p1"})",
                                            .retries = 3,
                                            .bpmn_process_id = "proc",
                                            .element_id = "stats"});
  // The gate keeps the first job running, so it stays in hand while the second activation is
  // observed.
  Gate gate;
  std::mutex mu;
  std::vector<ActivatedJob> seen;
  JobWorkerOptions o;
  o.job_type = "StatisticsNode";
  auto worker = f.client->NewJobWorker(o, [&](JobClient& client, const ActivatedJob& job) {
    {
      std::lock_guard lock(mu);
      seen.push_back(job);
    }
    gate.Enter();
    EXPECT_TRUE(client.CompleteJob(JobContext(), job.key, "{}"));
  });
  ASSERT_TRUE(worker) << worker.error().Text();
  // With one job in hand the next activation asks for the rest of the 32.
  ASSERT_TRUE(WaitFor([&] { return gate.entered() == 1 && f.gateway->ActivateCalls().size() >= 2; }));
  const auto calls = f.gateway->ActivateCalls();
  const auto& first = calls[0].request;
  EXPECT_EQ(first.type(), "StatisticsNode");
  EXPECT_EQ(first.worker(), "default");
  // Times travel as milliseconds: job_timeout 300 000 and request_timeout 10 000. No fetch
  // variables means every variable.
  EXPECT_EQ(first.timeout(), 300'000);
  EXPECT_EQ(first.maxjobstoactivate(), 32);
  EXPECT_EQ(first.requesttimeout(), 10'000);
  EXPECT_EQ(first.fetchvariable_size(), 0);
  ASSERT_TRUE(calls[0].deadline_in);
  // The 20 s request_deadline arrives as the time remaining. The lower bound leaves room for time
  // already spent.
  EXPECT_GT(*calls[0].deadline_in, 15s);
  EXPECT_LE(*calls[0].deadline_in, 21s);  // the wire rounds a time-out up
  // One job is in hand, so the second activation asks for 32 − 1 = 31.
  EXPECT_EQ(calls[1].request.maxjobstoactivate(), 31);

  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    const ActivatedJob& j = seen[0];
    EXPECT_EQ(j.key, key);
    EXPECT_EQ(j.type, "StatisticsNode");
    EXPECT_EQ(j.bpmnProcessId, "proc");
    EXPECT_EQ(j.elementId, "stats");
    EXPECT_EQ(j.customHeaders, R"({"config":"{}"})");
    EXPECT_EQ(j.variables, R"({"#project":"p1"})");
    EXPECT_EQ(j.retries, 3);
    EXPECT_EQ(j.worker, "default");
    EXPECT_GT(j.deadline, 0);
  }
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return f.gateway->GetJob(key)->state == gw::JobState::kCompleted; }));
  // Close ends the 10-second long poll under way at once.
  (*worker)->Close();
  // Although the worker polled again while a job ran, no two activations were ever open at the
  // same time.
  EXPECT_EQ(f.gateway->MostActivationsInFlight(), 1);
}

// With concurrency 4, five activated jobs fill the four handler threads, and the fifth waits in
// the queue.
TEST(JobWorkerTest, FourJobsAtOnceAndTheFifthWaits) {
  Fixture f;
  std::vector<int64_t> keys(5);
  for (auto& key : keys) key = f.gateway->CreateJob({.type = "t"});
  Gate gate;
  auto worker = f.client->NewJobWorker(Fast("t"), [&](JobClient& client, const ActivatedJob& job) {
    gate.Enter();
    EXPECT_TRUE(client.CompleteJob(JobContext(), job.key, "{}"));
  });
  ASSERT_TRUE(worker);
  ASSERT_TRUE(WaitFor([&] {
    const WorkerStats s = (*worker)->Stats();
    // All five jobs must be activated and four handlers held before the stats are read. Otherwise
    // the fifth job might not have arrived yet.
    return s.jobs_activated == 5 && s.running == 4 && gate.entered() == 4;
  }));
  const WorkerStats s = (*worker)->Stats();
  EXPECT_EQ(s.in_hand, 5);  // four running, one queued
  EXPECT_EQ(s.running, 4);
  gate.Open();
  for (int64_t key : keys)
    ASSERT_TRUE(WaitFor([&] { return f.gateway->GetJob(key)->state == gw::JobState::kCompleted; }));
  // most 4 means five handlers were never inside at once. entered 5 means the queued job ran once
  // a thread came free.
  EXPECT_EQ(gate.most(), 4);
  EXPECT_EQ(gate.entered(), 5);
  EXPECT_EQ(f.gateway->MostActivationsInFlight(), 1);
}

TEST(JobWorkerTest, CompletesWithTheVariables) {
  Fixture f;
  const int64_t key = f.gateway->CreateJob({.type = "t"});
  std::optional<Error> refused;
  std::mutex mu;
  auto worker = f.client->NewJobWorker(Fast("t"), [&](JobClient& client, const ActivatedJob& job) {
    // "[1]" is a JSON array, which the client refuses itself. The error is recorded, and the
    // second call sends an object.
    auto bad = client.CompleteJob(JobContext(), job.key, "[1]");
    {
      std::lock_guard lock(mu);
      if (!bad) refused = bad.error();
    }
    EXPECT_TRUE(client.CompleteJob(JobContext(), job.key, R"({"stats":{"count":7},"#project":"p1"})"));
  });
  ASSERT_TRUE(worker);
  ASSERT_TRUE(WaitFor([&] { return f.gateway->GetJob(key)->state == gw::JobState::kCompleted; }));
  EXPECT_EQ(f.gateway->GetJob(key)->completed_variables, R"({"stats":{"count":7},"#project":"p1"})");
  // Variables that are not one object never reach the gateway.
  ASSERT_EQ(f.gateway->CompleteCalls().size(), 1u);
  // The handler wrote `refused` on its own thread. The lock orders that write before this read.
  std::lock_guard lock(mu);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->Text().find("not one JSON object"), std::string::npos);
}

TEST(JobWorkerTest, FailsWithOneRetryFewerAndTheMessageAsIs) {
  Fixture f;
  const int64_t again = f.gateway->CreateJob({.type = "t", .retries = 3});
  const int64_t last = f.gateway->CreateJob({.type = "t", .retries = 1});
  auto worker = f.client->NewJobWorker(Fast("t"), [&](JobClient& client, const ActivatedJob& job) {
    // The second activation of `again` carries retries 2, so it takes the completing branch.
    if (job.retries == 3 || job.retries == 1) {
      // The message is passed as the argument of "%s", so its own % sequences reach the gateway
      // literally.
      EXPECT_TRUE(FailJob(JobContext(), client, job, "%s", "处理结果错误: 100%d %s"));
    } else {
      EXPECT_TRUE(client.CompleteJob(JobContext(), job.key, "{}"));
    }
  });
  ASSERT_TRUE(worker);
  ASSERT_TRUE(WaitFor([&] {
    return f.gateway->GetJob(again)->state == gw::JobState::kCompleted &&
           f.gateway->GetJob(last)->state == gw::JobState::kIncident;
  }));
  struct Case {
    int64_t key;
    int32_t retries;
  };
  for (const Case& c : {Case{again, 2}, Case{last, 0}}) {
    SCOPED_TRACE(c.key);
    const gw::Job j = *f.gateway->GetJob(c.key);
    EXPECT_EQ(j.failures, 1);
    EXPECT_EQ(j.retries, c.retries);
    EXPECT_EQ(j.error_message, "处理结果错误: 100%d %s");
  }
  // A retry is handed out again; an incident never is.
  EXPECT_EQ(f.gateway->GetJob(again)->activations, 2);
  // Two more polls after the incident show that the worker keeps polling while `last` stays at one
  // activation.
  const size_t polls = f.gateway->ActivateCalls().size();
  ASSERT_TRUE(WaitFor([&] { return f.gateway->ActivateCalls().size() >= polls + 2; }));
  EXPECT_EQ(f.gateway->GetJob(last)->activations, 1);
}

// An activation that ends OK with no jobs is an ordinary empty long poll. It counts as no failure
// and leaves the poll interval alone.
TEST(JobWorkerTest, EmptyPollsAreNormal) {
  Fixture f;
  JobWorkerOptions o = Fast("nothing");
  // 30 ms long polls, so three empty ones come quickly.
  o.request_timeout = 30ms;
  auto worker = f.client->NewJobWorker(o, [](JobClient&, const ActivatedJob&) {});
  ASSERT_TRUE(worker);
  ASSERT_TRUE(WaitFor([&] {
    int empty = 0;
    // Code 0 is OK, and zero messages means the stream carried no jobs.
    for (const auto& c : f.gateway->ActivateCalls()) empty += c.code == 0 && c.messages == 0;
    return empty >= 3;
  }));
  const WorkerStats s = (*worker)->Stats();
  EXPECT_EQ(s.activation_failures, 0);
  EXPECT_EQ(s.poll_interval, 20ms) << "no back-off after an empty poll";
}

TEST(JobWorkerTest, TakesABatchSplitOverSeveralMessages) {
  gw::Options go;
  go.max_jobs_per_message = 2;
  Fixture f(go);
  std::vector<int64_t> keys(5);
  for (auto& key : keys) key = f.gateway->CreateJob({.type = "t"});
  auto worker = f.client->NewJobWorker(Fast("t"), [](JobClient& client, const ActivatedJob& job) {
    EXPECT_TRUE(client.CompleteJob(JobContext(), job.key, "{}"));
  });
  ASSERT_TRUE(worker);
  for (int64_t key : keys)
    ASSERT_TRUE(WaitFor([&] { return f.gateway->GetJob(key)->state == gw::JobState::kCompleted; }));
  const auto first = f.gateway->ActivateCalls().at(0);
  EXPECT_EQ(first.jobs, 5);
  EXPECT_EQ(first.messages, 3);
}

TEST(JobWorkerTest, BacksOffOnOverloadAndOutageAndRecovers) {
  struct Case {
    std::string name;
    grpc::StatusCode code;
    std::vector<milliseconds> intervals;  // as the worker sets them, in order
  };
  // Poll interval 20 ms, no jitter: 20 × 1.6 is below the 50 ms floor, then 80; a handled job returns to 20.
  const std::vector<milliseconds> backed_off = {50ms, 80ms, 20ms};
  // PERMISSION_DENIED fails the same two calls but never moves the interval. The hook then sees
  // nothing at all: the return after a handled job is reported only when the interval had moved.
  const Case cases[] = {
      {"unavailable", grpc::StatusCode::UNAVAILABLE, backed_off},
      {"resource exhausted", grpc::StatusCode::RESOURCE_EXHAUSTED, backed_off},
      {"internal", grpc::StatusCode::INTERNAL, backed_off},
      {"permission denied does not back off", grpc::StatusCode::PERMISSION_DENIED, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The next two ActivateJobs calls fail with the case's code. The third succeeds and hands out
    // the job.
    f.gateway->InjectFailures(gw::Rpc::kActivateJobs, c.code, 2);
    const int64_t key = f.gateway->CreateJob({.type = "t"});
    std::mutex mu;
    std::vector<milliseconds> intervals;
    JobWorkerOptions o = Fast("t");
    // A sample of 0 removes the jitter, so the intervals are exact.
    o.random = [] { return 0.0; };
    // This runs under the worker's lock, so it only records the interval.
    o.on_poll_interval = [&](milliseconds m) {
      std::lock_guard lock(mu);
      intervals.push_back(m);
    };
    std::atomic<bool> handled{false};
    auto worker = f.client->NewJobWorker(o, [&](JobClient& client, const ActivatedJob& job) {
      EXPECT_TRUE(client.CompleteJob(JobContext(), job.key, "{}"));
      handled = true;
    });
    ASSERT_TRUE(worker);
    // `handled` is set inside the handler. jobs_handled rises only after the handler returns, so
    // both must hold before the stats are read.
    ASSERT_TRUE(WaitFor([&] { return handled && (*worker)->Stats().jobs_handled == 1; }));
    (*worker)->Close();
    EXPECT_EQ(f.gateway->GetJob(key)->state, gw::JobState::kCompleted);
    const auto calls = f.gateway->ActivateCalls();
    // At least three calls, because the worker may have polled again after the job.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].code, c.code);
    EXPECT_EQ(calls[1].code, c.code);
    EXPECT_EQ(calls[2].code, 0);
    EXPECT_EQ(calls[2].jobs, 1);
    const WorkerStats s = (*worker)->Stats();
    EXPECT_EQ(s.activation_failures, 2);
    // Back at 20 ms after recovery, whichever code failed.
    EXPECT_EQ(s.poll_interval, 20ms);
    std::lock_guard lock(mu);
    EXPECT_EQ(intervals, c.intervals);
  }
}

// The idle hook (by default the heap trim) runs once the last job in hand has ended,
// once per idle spell: not before any job, not while one runs, not per job.
TEST(JobWorkerTest, IdleHookRunsOnceAfterTheLastJob) {
  Fixture f;
  Gate gate;
  std::atomic<int> ended{0};
  std::mutex mu;
  std::vector<int> ended_at_idle;  // jobs ended at each call of the hook
  JobWorkerOptions o = Fast("t");
  o.on_idle = [&] {
    std::lock_guard lock(mu);
    ended_at_idle.push_back(ended.load());
  };
  auto worker = f.client->NewJobWorker(o, [&](JobClient& client, const ActivatedJob& job) {
    gate.Enter();
    EXPECT_TRUE(client.CompleteJob(JobContext(), job.key, "{}"));
    ++ended;
  });
  ASSERT_TRUE(worker);
  // Copies the list under the same lock the hook writes under.
  auto calls = [&] {
    std::lock_guard lock(mu);
    return ended_at_idle;
  };
  // Polls every 200 ms (the long poll) + 20 ms: two of them outlast the 20 ms the hook waits.
  auto two_more_polls = [&] {
    const size_t polls = f.gateway->ActivateCalls().size();
    return WaitFor([&] { return f.gateway->ActivateCalls().size() >= polls + 2; });
  };

  // Two idle polls before any job: the hook must not fire, because nothing has been handled yet.
  ASSERT_TRUE(two_more_polls());
  EXPECT_EQ(calls(), std::vector<int>{}) << "no jobs handled yet";

  // The three jobs are held by the gate, so three of the four threads are busy.
  for (int i = 0; i < 3; ++i) f.gateway->CreateJob({.type = "t"});
  ASSERT_TRUE(WaitFor([&] { return gate.entered() == 3; }));
  EXPECT_EQ(calls(), std::vector<int>{}) << "jobs running";
  gate.Open();
  // Waits for the first call, then two more polls, to show that no second call follows in the same
  // idle spell.
  ASSERT_TRUE(WaitFor([&] { return !calls().empty(); }));
  ASSERT_TRUE(two_more_polls());
  // {3}: the hook ran once, after all three jobs had ended, not once per job.
  EXPECT_EQ(calls(), std::vector<int>{3});

  // A new job starts a new spell. The gate is already open, so the job ends at once and the hook
  // fires again, having seen 4 jobs ended in all.
  f.gateway->CreateJob({.type = "t"});
  ASSERT_TRUE(WaitFor([&] { return calls().size() == 2; }));
  EXPECT_EQ(calls(), (std::vector<int>{3, 4}));
}

TEST(JobWorkerTest, TimedOutJobComesBack) {
  Fixture f;
  const int64_t key = f.gateway->CreateJob({.type = "t"});
  JobWorkerOptions o = Fast("t");
  o.job_timeout = 300ms;
  std::atomic<int> calls{0};
  auto worker = f.client->NewJobWorker(o, [&](JobClient& client, const ActivatedJob& job) {
    if (++calls == 1) return;  // neither completed nor failed: the engine hands it out after its time-out
    EXPECT_TRUE(client.CompleteJob(JobContext(), job.key, "{}"));
  });
  ASSERT_TRUE(worker);
  ASSERT_TRUE(WaitFor([&] { return f.gateway->GetJob(key)->state == gw::JobState::kCompleted; }));
  EXPECT_EQ(f.gateway->GetJob(key)->activations, 2);
  // The job_timeout travels as 300 ms.
  EXPECT_EQ(f.gateway->ActivateCalls().at(0).request.timeout(), 300);
}

// The first job's handler throws. The worker still counts that call as handled, and a job created
// afterwards is activated and completed as usual.
TEST(JobWorkerTest, AThrowingHandlerLeavesTheWorkerRunning) {
  Fixture f;
  const int64_t first = f.gateway->CreateJob({.type = "t"});
  auto worker = f.client->NewJobWorker(Fast("t"), [&](JobClient& client, const ActivatedJob& job) {
    if (job.key == first) throw std::runtime_error("boom");
    EXPECT_TRUE(client.CompleteJob(JobContext(), job.key, "{}"));
  });
  ASSERT_TRUE(worker);
  ASSERT_TRUE(WaitFor([&] { return (*worker)->Stats().jobs_handled == 1; }));
  const int64_t second = f.gateway->CreateJob({.type = "t"});
  ASSERT_TRUE(WaitFor([&] { return f.gateway->GetJob(second)->state == gw::JobState::kCompleted; }));
}

// NewJobWorker returns an error instead of a worker for an empty type or name, zero
// max_jobs_active or zero concurrency. The final check covers a null handler.
TEST(JobWorkerTest, RefusedOptions) {
  Fixture f;
  struct Case {
    std::string name;
    std::function<void(JobWorkerOptions&)> change;
  };
  const Case cases[] = {
      {"no job type", [](JobWorkerOptions& o) { o.job_type.clear(); }},
      {"no worker name", [](JobWorkerOptions& o) { o.worker_name.clear(); }},
      {"no jobs", [](JobWorkerOptions& o) { o.max_jobs_active = 0; }},
      {"no threads", [](JobWorkerOptions& o) { o.concurrency = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobWorkerOptions o = Fast("t");
    c.change(o);
    EXPECT_FALSE(f.client->NewJobWorker(o, [](JobClient&, const ActivatedJob&) {}));
  }
  EXPECT_FALSE(f.client->NewJobWorker(Fast("t"), nullptr));
}

TEST(JobWorkerTest, ClientCloseStopsItsWorkers) {
  Fixture f;
  auto worker = f.client->NewJobWorker(Fast("t"), [](JobClient&, const ActivatedJob&) {});
  ASSERT_TRUE(worker);
  // Waits until the worker's first activation is open on the gateway, so Close has a long poll to
  // cancel.
  ASSERT_TRUE(WaitFor([&] { return f.gateway->ActivationsInFlight() == 1; }));
  // The long poll under way is cancelled: Close does not wait for it to run out.
  ASSERT_TRUE(f.client->Close());
  // After the client's Close, no handler of the worker is running.
  EXPECT_EQ((*worker)->Stats().running, 0);
  EXPECT_FALSE(f.client->NewJobWorker(Fast("t"), [](JobClient&, const ActivatedJob&) {}));
  // Once closed, the client refuses new workers and job calls alike, with a fixed error text.
  auto after = f.client->CompleteJob(JobContext(), 1, "{}");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "zeebe: the client is closed");
}

// A handler may close the client, and with it drop the last handle of its own worker.
TEST(JobWorkerTest, AHandlerMayCloseTheClient) {
  Fixture f;
  f.gateway->CreateJob({.type = "t"});
  std::atomic<bool> closed{false};
  // The handler closes the very client that runs its worker.
  auto worker = f.client->NewJobWorker(Fast("t"), [&](JobClient&, const ActivatedJob&) {
    EXPECT_TRUE(f.client->Close());
    closed = true;
  });
  ASSERT_TRUE(worker);
  // Drops the test's handle, so the worker lives on only through the client while its own handler
  // closes that client.
  worker->reset();  // the client holds the last handle
  ASSERT_TRUE(WaitFor([&] { return closed.load(); }));
  // The handler's thread returns into its loop and ends there; the sanitizer builds see it.
  std::this_thread::sleep_for(100ms);
  // The client the handler closed refuses new workers.
  EXPECT_FALSE(f.client->NewJobWorker(Fast("t"), [](JobClient&, const ActivatedJob&) {}));
}

}  // namespace
}  // namespace dravik::service::zeebe
