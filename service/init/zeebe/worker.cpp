#include "service/init/zeebe/worker.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <exception>
#include <optional>
#include <random>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "service/init/zeebe/internal/connection.h"
#include "service/logger/logger.h"
#include "service/util/sync/mutex.h"

namespace dravik::service::zeebe {

int ActivationThreshold(const JobWorkerOptions& o) {
  return static_cast<int>(std::lround(o.poll_threshold * o.max_jobs_active));
}

std::chrono::milliseconds NextBackoff(const BackoffOptions& o, std::chrono::milliseconds current, double sample) {
  const double lo = static_cast<double>(o.min.count());
  const double hi = static_cast<double>(std::max(o.min, o.max).count());
  const double base = std::clamp(static_cast<double>(current.count()) * o.factor, lo, hi);
  const double jittered = base * (1 + std::clamp(sample, -1.0, 1.0) * o.jitter);
  return std::chrono::milliseconds(std::llround(std::clamp(jittered, lo, hi)));
}

bool BacksOff(int code) {
  return code == grpc::StatusCode::RESOURCE_EXHAUSTED || code == grpc::StatusCode::UNAVAILABLE ||
         code == grpc::StatusCode::INTERNAL;
}

namespace internal {
namespace {

double RandomSample() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(-1.0, 1.0)(gen);
}

// The freed memory of a big job (a decoded reply of hundreds of MiB) otherwise
// stays with glibc's arenas, and in the process's RSS, until reused.
void TrimHeap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// The worker's state and threads. Each thread holds the core, so a handler that closes the
// worker (and with it maybe the last handle, JobWorkerImpl) returns into a loop that still exists.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(JobWorkerOptions options, JobHandler handler, JobClient& client, std::shared_ptr<Connection> connection)
      : o_(std::move(options)),
        handler_(std::move(handler)),
        client_(client),
        conn_(std::move(connection)),
        threshold_(ActivationThreshold(o_)) {
    if (!o_.random) o_.random = &RandomSample;
    if (!o_.on_idle) o_.on_idle = &TrimHeap;
    stats_.poll_interval = o_.poll_interval;
  }

  // Under join_mu_: a handler that closes the worker at once waits until every thread is made.
  void Start() DRAVIK_EXCLUDES(join_mu_) {
    sync::MutexLock join(join_mu_);
    poller_ = std::thread([self = shared_from_this()] { self->PollLoop(); });
    for (int i = 0; i < o_.concurrency; ++i)
      handlers_.emplace_back([self = shared_from_this()] { self->HandleLoop(); });
  }

  void Close() DRAVIK_EXCLUDES(mu_, join_mu_) {
    {
      sync::MutexLock lock(mu_);
      closing_ = true;
      if (call_) call_->TryCancel();  // ends a long poll at once
    }
    poll_cv_.notify_all();
    queue_cv_.notify_all();
    sync::MutexLock join(join_mu_);
    auto finish = [](std::thread& t) {
      if (!t.joinable()) return;
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // closed from its own handler: it ends when that handler returns
      } else {
        t.join();
      }
    };
    finish(poller_);
    for (auto& t : handlers_) finish(t);
  }

  WorkerStats Stats() const DRAVIK_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return stats_;
  }

 private:
  struct Outcome {
    int64_t jobs = 0;
    int failed_code = -1;  // the status code of a failed stream
  };

  void PollLoop() DRAVIK_EXCLUDES(mu_) {
    sync::UniqueLock lock(mu_);
    while (!closing_) {
      if (stats_.in_hand <= threshold_ && stats_.in_hand < o_.max_jobs_active) {
        const int want = o_.max_jobs_active - stats_.in_hand;
        lock.unlock();
        const auto began = std::chrono::steady_clock::now();
        const Outcome out = Activate(want);
        const auto took = std::chrono::steady_clock::now() - began;
        lock.lock();
        if (closing_) break;
        // After an activation found the gateway out of reach, the next ones wait for the
        // channel to connect (up to their deadline) instead of failing at once: each goes out
        // the moment gRPC's reconnection gets through, so the first job after an outage comes
        // within one reconnect pause of the gateway's return, not one pause plus the back-off.
        const bool waited_out = awaiting_gateway_ && out.failed_code == grpc::StatusCode::DEADLINE_EXCEEDED;
        awaiting_gateway_ = out.failed_code == grpc::StatusCode::UNAVAILABLE || waited_out;
        if (out.failed_code >= 0 && BacksOff(out.failed_code))
          SetInterval(NextBackoff(o_.backoff, stats_.poll_interval, o_.random()));
        // A call that waited for the gateway until its deadline has made the pause already.
        if (waited_out && took >= stats_.poll_interval) continue;
        // More may be waiting: ask again at once while there is room.
        if (out.jobs > 0 && stats_.in_hand <= threshold_) continue;
      }
      wake_ = false;
      poll_cv_.wait_for(lock, stats_.poll_interval, [this]() DRAVIK_REQUIRES(mu_) { return closing_ || wake_; });
    }
  }

  // One activation stream; each job goes to the queue as soon as it arrives.
  Outcome Activate(int want) DRAVIK_EXCLUDES(mu_) {
    gateway_protocol::ActivateJobsRequest request;
    request.set_type(o_.job_type);
    request.set_worker(o_.worker_name);
    request.set_timeout(o_.job_timeout.count());
    request.set_maxjobstoactivate(want);
    request.set_requesttimeout(o_.request_timeout.count());
    for (const auto& v : o_.fetch_variables) request.add_fetchvariable(v);

    Outcome out;
    for (int attempt = 0;; ++attempt) {
      auto call = std::make_shared<grpc::ClientContext>();
      if (awaiting_gateway_) call->set_wait_for_ready(true);
      auto header = conn_->Prepare(*call, Context::Background(), o_.request_deadline);
      {
        sync::MutexLock lock(mu_);
        if (closing_) return out;
        ++stats_.activations;
        if (header) call_ = call;
      }
      if (!header) return Failed(out, header.error());
      gateway_protocol::ActivateJobsResponse response;
      auto reader = conn_->stub().ActivateJobs(call.get(), request);
      while (reader->Read(&response)) {
        for (const auto& job : response.jobs()) Enqueue(FromProto(job));
        out.jobs += response.jobs_size();
      }
      const grpc::Status status = reader->Finish();
      {
        sync::MutexLock lock(mu_);
        call_.reset();
        if (closing_) return out;  // cancelled by Close: no failure
      }
      if (status.ok()) {
        failing_ = false;
        return out;
      }
      if (attempt == 0 && out.jobs == 0 && conn_->Refused(status, *header)) continue;
      return Failed(out, StatusError(status));
    }
  }

  Outcome Failed(Outcome out, const Error& err) DRAVIK_EXCLUDES(mu_) {
    out.failed_code = RpcCode(err);
    {
      sync::MutexLock lock(mu_);
      ++stats_.activation_failures;
    }
    // One warning per run of failures; the repeats every poll only at debug level.
    if (!failing_) {
      logger::Warnf("zeebe: activating jobs of type %s failed: %s", o_.job_type, err);
    } else {
      logger::Debugf("zeebe: activating jobs of type %s failed: %s", o_.job_type, err);
    }
    failing_ = true;
    return out;
  }

  void Enqueue(ActivatedJob job) DRAVIK_EXCLUDES(mu_) {
    {
      sync::MutexLock lock(mu_);
      if (closing_) return;
      queue_.push_back(std::move(job));
      ++stats_.in_hand;
      ++stats_.jobs_activated;
    }
    queue_cv_.notify_one();
  }

  void HandleLoop() DRAVIK_EXCLUDES(mu_) {
    sync::UniqueLock lock(mu_);
    const auto ready = [this]() DRAVIK_REQUIRES(mu_) { return closing_ || !queue_.empty(); };
    for (;;) {
      if (idle_at_ && stats_.in_hand == 0) {
        // Jobs were handled and none is in hand: the idle hook runs when no job
        // comes for one interval, so a steady flow of jobs never pays for it.
        if (!queue_cv_.wait_until(lock, *idle_at_, ready)) {
          if (idle_at_ && stats_.in_hand == 0 && std::chrono::steady_clock::now() >= *idle_at_) {
            idle_at_.reset();
            lock.unlock();
            o_.on_idle();
            lock.lock();
          }
          continue;
        }
      } else {
        queue_cv_.wait(lock, ready);
      }
      if (closing_) return;
      ActivatedJob job = std::move(queue_.front());
      queue_.pop_front();
      ++stats_.running;
      lock.unlock();
      Run(job);
      lock.lock();
      --stats_.running;
      --stats_.in_hand;
      ++stats_.jobs_handled;
      SetInterval(o_.poll_interval);  // a handled job ends any back-off
      if (stats_.in_hand == 0) idle_at_ = std::chrono::steady_clock::now() + o_.poll_interval;
      if (stats_.in_hand <= threshold_) {
        wake_ = true;
        poll_cv_.notify_one();
      }
    }
  }

  void Run(const ActivatedJob& job) {
    // A handler's exception must not end the process through this thread.
    try {
      handler_(client_, job);
    } catch (const std::exception& e) {
      logger::Errorf("zeebe: the handler of job %d threw: %s", job.key, e.what());
    } catch (...) {
      logger::Errorf("zeebe: the handler of job %d threw", job.key);
    }
  }

  void SetInterval(std::chrono::milliseconds interval) DRAVIK_REQUIRES(mu_) {
    if (interval == stats_.poll_interval) return;
    stats_.poll_interval = interval;
    if (o_.on_poll_interval) o_.on_poll_interval(interval);
  }

  JobWorkerOptions o_;
  const JobHandler handler_;
  JobClient& client_;
  const std::shared_ptr<Connection> conn_;
  const int threshold_;

  mutable sync::Mutex mu_;
  sync::CondVar poll_cv_;   // the poller waits here for its interval or a free slot
  sync::CondVar queue_cv_;  // handler threads wait here for jobs
  std::deque<ActivatedJob> queue_ DRAVIK_GUARDED_BY(mu_);
  WorkerStats stats_ DRAVIK_GUARDED_BY(mu_);
  bool closing_ DRAVIK_GUARDED_BY(mu_) = false;
  bool wake_ DRAVIK_GUARDED_BY(mu_) = false;
  // Set when the last job in hand ends: when the idle hook is due.
  std::optional<std::chrono::steady_clock::time_point> idle_at_ DRAVIK_GUARDED_BY(mu_);
  // The activation under way, for Close to cancel.
  std::shared_ptr<grpc::ClientContext> call_ DRAVIK_GUARDED_BY(mu_);
  bool failing_ = false;           // poller thread only
  bool awaiting_gateway_ = false;  // poller thread only

  sync::Mutex join_mu_;  // a second Close waits for the first one's joins, and Close for Start
  std::thread poller_ DRAVIK_GUARDED_BY(join_mu_);
  std::vector<std::thread> handlers_ DRAVIK_GUARDED_BY(join_mu_);
};

// The handle callers hold: dropping the last one closes the worker.
class JobWorkerImpl final : public JobWorker {
 public:
  explicit JobWorkerImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~JobWorkerImpl() override { core_->Close(); }
  void Close() override { core_->Close(); }
  WorkerStats Stats() const override { return core_->Stats(); }

 private:
  const std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<JobWorker> StartJobWorker(JobWorkerOptions options, JobHandler handler, JobClient& client,
                                          std::shared_ptr<Connection> connection) {
  auto core = std::make_shared<Core>(std::move(options), std::move(handler), client, std::move(connection));
  core->Start();
  return std::make_shared<JobWorkerImpl>(std::move(core));
}

}  // namespace internal
}  // namespace dravik::service::zeebe
