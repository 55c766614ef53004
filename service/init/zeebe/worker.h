// The job worker: its options (the engine client's defaults), the handle of a running
// worker and the pure rules of its activation loop. The client that opened a worker owns
// it; any thread may use the handle, but Close must not run on one of its own handlers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/init/zeebe/job.h"

namespace dravik::service::zeebe {

// Called on one of the worker's handler threads for each activated job.
using JobHandler = std::function<void(JobClient& client, const ActivatedJob& job)>;

struct BackoffOptions {
  double factor = 1.6;                   // each failed activation multiplies the interval
  std::chrono::milliseconds min{50};     // 50 ms at least
  std::chrono::milliseconds max{5'000};  // 5 s at most
  double jitter = 0.1;                   // ±10 % of the interval, at random
};

struct JobWorkerOptions {
  std::string job_type;                                // required, e.g. "StatisticsNode"
  std::string worker_name = "default";                 // reaches the engine with every activation
  int max_jobs_active = 32;                            // activated and not yet handled, at most
  double poll_threshold = 0.3;                         // activate when ≤ 30 % of max are in hand: 10 of 32
  int concurrency = 4;                                 // handler threads: 4 jobs handled at once
  std::chrono::milliseconds poll_interval{100};        // 100 ms between activations
  std::chrono::milliseconds job_timeout{300'000};      // 5 min: the engine's lock on an activated job
  std::chrono::milliseconds request_timeout{10'000};   // 10 s: how long the engine holds an activation open
  std::chrono::milliseconds request_deadline{20'000};  // 20 s: the activation call's own deadline
  std::vector<std::string> fetch_variables;            // empty: every variable in scope
  BackoffOptions backoff;                              // after RESOURCE_EXHAUSTED, UNAVAILABLE or INTERNAL
  // Seams for tests. `random`: a sample in [-1, 1] for the jitter (null: a
  // random source). `on_poll_interval`: told each new poll interval, from
  // back-off and from the return to `poll_interval` once a job is handled; it
  // runs under the worker's lock, so it must be short and not call the worker.
  std::function<double()> random;
  std::function<void(std::chrono::milliseconds)> on_poll_interval;
  // Called once the worker has handled jobs and then had none running or queued
  // for one `poll_interval`; once per such idle spell, on a handler thread,
  // outside the lock. Null: glibc's malloc_trim(0), which hands the free pages
  // that big jobs leave in the allocator's arenas back to the system.
  std::function<void()> on_idle;
};

// Counts of a worker, for monitoring and tests.
struct WorkerStats {
  int64_t activations = 0;          // activation streams opened
  int64_t activation_failures = 0;  // streams that ended with an error
  int64_t jobs_activated = 0;
  int64_t jobs_handled = 0;                    // handler calls that returned
  int in_hand = 0;                             // activated and not yet handled: queued or running
  int running = 0;                             // handler calls under way
  std::chrono::milliseconds poll_interval{0};  // the interval now, back-off included
};

class JobWorker {
 public:
  virtual ~JobWorker() = default;
  // Stops activating (an activation under way is cancelled), lets the
  // handlers that run finish, drops queued jobs (the engine hands them out
  // again after their time-out) and joins the threads. Idempotent.
  virtual void Close() = 0;
  virtual WorkerStats Stats() const = 0;
};

// Jobs in hand at or below which the worker asks for more: 30 % of 32, rounded, is 10.
int ActivationThreshold(const JobWorkerOptions& options);

// The poll interval after a failed activation: `current` × factor within
// [min, max], moved by `sample` (in [-1, 1]) × jitter of itself, and kept
// within [min, max].
std::chrono::milliseconds NextBackoff(const BackoffOptions& options, std::chrono::milliseconds current, double sample);

// Whether a failed activation with this gRPC status code backs off:
// RESOURCE_EXHAUSTED (8), INTERNAL (13) and UNAVAILABLE (14) do.
bool BacksOff(int grpc_status_code);

}  // namespace dravik::service::zeebe
