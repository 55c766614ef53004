// GatewayStandIn: a gateway for tests, from the gateway protocol over an in-memory job store,
// with injectable failures, optional TLS and bearer-token check; it records every call.
// It owns its gRPC server; every method is safe from any thread.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/stand_ins/gateway/gateway.h is for tests only: link dravik_gateway_stand_in"
#endif

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway_protocol/zeebe.grpc.pb.h"
#include "service/errors/errors.h"

namespace dravik::stand_ins::gateway {

namespace pb = gateway_protocol;
using service::Error;
using service::Result;
using Clock = std::chrono::steady_clock;

struct TlsIdentity {
  std::string cert_pem;  // the server's certificate chain
  std::string key_pem;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;                    // 0: a free port
  std::optional<TlsIdentity> tls;  // none: plain text
  // The long poll of an ActivateJobs call whose requestTimeout is 0.
  std::chrono::milliseconds default_request_timeout{10'000};
  // Above 0: a batch goes out in messages of at most this many jobs.
  int max_jobs_per_message = 0;
  std::string gateway_version = "8.3.2-stand-in";
};

struct NewJob {
  std::string type;
  std::string custom_headers = "{}";  // a JSON object of texts
  std::string variables = "{}";       // a JSON object
  int32_t retries = 3;
  std::string bpmn_process_id = "process";
  std::string element_id = "task";
};

enum class JobState { kActivatable, kActivated, kCompleted, kIncident };
const char* StateName(JobState s);  // "activatable", "activated", "completed", "incident"

struct Job {
  int64_t key = 0;
  NewJob spec;
  JobState state = JobState::kActivatable;
  int32_t retries = 0;
  std::string worker;  // of the last activation
  int activations = 0;
  int failures = 0;                  // FailJob calls accepted
  std::string error_message;         // of the last FailJob
  int64_t retry_back_off_ms = 0;     // of the last FailJob
  std::string completed_variables;   // of CompleteJob
  Clock::time_point deadline{};      // kActivated: handed out again after it
  Clock::time_point available_at{};  // kActivatable: not before it (retry back-off)
  Clock::time_point activated_at{};  // of the last activation
  Clock::time_point completed_at{};  // kCompleted: when CompleteJob was accepted
};

enum class Rpc { kTopology, kActivateJobs, kCompleteJob, kFailJob };

// One call as received. `code` is the status it ended with (-1 while it runs).
template <class Request>
struct Call {
  Request request;
  std::string authorization;                             // the "authorization" header, empty when absent
  std::optional<std::chrono::milliseconds> deadline_in;  // the call's deadline, from its arrival
  int code = -1;
  int messages = 0;  // ActivateJobs: response messages written
  int jobs = 0;      // ActivateJobs: jobs handed out
};

class GatewayStandIn {
 public:
  static Result<std::unique_ptr<GatewayStandIn>> Start(Options options);
  ~GatewayStandIn();
  GatewayStandIn(const GatewayStandIn&) = delete;
  GatewayStandIn& operator=(const GatewayStandIn&) = delete;

  int port() const { return port_; }
  std::string address() const;  // host:port

  int64_t CreateJob(NewJob job);
  std::optional<Job> GetJob(int64_t key) const;
  std::vector<Job> Jobs() const;

  // The next `count` calls of `rpc` end at once with `code`.
  void InjectFailures(Rpc rpc, grpc::StatusCode code, int count, std::string message = "injected by the test");
  // Every call must carry "authorization" exactly `value` (e.g. "Bearer t1"),
  // else it ends UNAUTHENTICATED; none: no check.
  void RequireAuthorization(std::optional<std::string> value);

  std::vector<Call<pb::ActivateJobsRequest>> ActivateCalls() const;
  std::vector<Call<pb::CompleteJobRequest>> CompleteCalls() const;
  std::vector<Call<pb::FailJobRequest>> FailCalls() const;
  std::vector<Call<pb::TopologyRequest>> TopologyCalls() const;
  int ActivationsInFlight() const;
  int MostActivationsInFlight() const;  // the highest number of long polls open at once

  // Polls `condition` until it holds (true) or `timeout` passes (false).
  static bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
  // The job once it is completed, an incident, or failed at least once.
  std::optional<Job> WaitForOutcome(int64_t key, std::chrono::milliseconds timeout) const;

  // Ends long polls and stops the server; the destructor calls it.
  void Shutdown();

 private:
  class Service;
  explicit GatewayStandIn(Options options);

  // A copy of `calls`, taken under mu_.
  template <class T>
  std::vector<T> Copy(const std::vector<T>& calls) const;
  // Called under mu_.
  std::optional<grpc::Status> Refuse(Rpc rpc, const grpc::ServerContext& ctx);
  std::vector<pb::ActivatedJob> Take(const pb::ActivateJobsRequest& r);
  Clock::time_point NextChange(Clock::time_point limit) const;

  // The service's calls, on gRPC's threads; each takes mu_ itself.
  grpc::Status Topology(grpc::ServerContext* ctx, pb::TopologyResponse* out);
  grpc::Status ActivateJobs(grpc::ServerContext* ctx, const pb::ActivateJobsRequest& r,
                            grpc::ServerWriter<pb::ActivateJobsResponse>* writer);
  // A command on an activated job: the checks of CompleteJob and FailJob, then `apply` under mu_.
  template <class Request>
  grpc::Status OnActivatedJob(Rpc rpc, std::vector<Call<Request>>& calls, grpc::ServerContext& ctx, const Request& r,
                              const std::function<grpc::Status(Job&)>& apply);
  grpc::Status CompleteJob(grpc::ServerContext* ctx, const pb::CompleteJobRequest& r);
  grpc::Status FailJob(grpc::ServerContext* ctx, const pb::FailJobRequest& r);

  const Options options_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable changed_;  // jobs changed, or shutting down
  bool shutting_down_ = false;
  int64_t next_key_ = 2251799813685249;  // the engine's first key on partition 1
  std::map<int64_t, Job> jobs_;
  struct Injected {
    grpc::StatusCode code;
    int count;
    std::string message;
  };
  std::map<Rpc, Injected> injected_;
  std::optional<std::string> required_authorization_;
  std::vector<Call<pb::ActivateJobsRequest>> activate_calls_;
  std::vector<Call<pb::CompleteJobRequest>> complete_calls_;
  std::vector<Call<pb::FailJobRequest>> fail_calls_;
  std::vector<Call<pb::TopologyRequest>> topology_calls_;
  int in_flight_ = 0;
  int most_in_flight_ = 0;
};

}  // namespace dravik::stand_ins::gateway
