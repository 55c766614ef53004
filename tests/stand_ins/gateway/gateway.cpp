/*
 * Serves the gateway gRPC protocol from an in-memory job map, so a test can point a real client at
 * it and then inspect what arrived. Start builds a gRPC server whose Service forwards each RPC to
 * a private method of GatewayStandIn. Each of those methods takes mu_, records the call in its
 * per-RPC list, and runs Refuse (the token check, then injected failures) before it reads or
 * changes jobs_. ActivateJobs long-polls on changed_, which CreateJob, CompleteJob, FailJob and
 * Shutdown notify. Tests read copies taken under mu_ and poll with WaitFor.
 */
#include "tests/stand_ins/gateway/gateway.h"

#include <algorithm>
#include <thread>

#include "service/util/json/json.h"

namespace dravik::stand_ins::gateway {
namespace {

namespace json = service::json;

// The value is copied through data and size because gRPC's string_ref need not end in a null byte.
// An absent header and an empty one both give "".
std::string AuthorizationOf(const grpc::ServerContext& ctx) {
  const auto& md = ctx.client_metadata();
  auto it = md.find("authorization");
  if (it == md.end()) return {};
  return std::string(it->second.data(), it->second.size());
}

// gRPC reports a call without a deadline as the infinite future, so anything more than a year
// ahead counts as none. A deadline that has already passed gives a negative duration.
std::optional<std::chrono::milliseconds> DeadlineIn(const grpc::ServerContext& ctx) {
  const auto deadline = ctx.deadline();
  const auto now = std::chrono::system_clock::now();
  if (deadline > now + std::chrono::hours(24 * 365)) return std::nullopt;  // none set
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
}

// False for unparsable text and for any JSON that is not an object, e.g. "[1]".
bool IsJsonObject(const std::string& text) {
  auto v = json::Parse(text);
  return v && v->IsObject();
}

// The variables named in `names` (all when empty).
std::string Fetch(const std::string& variables, const google::protobuf::RepeatedPtrField<std::string>& names) {
  // Unparsable or non-object variables pass through whole rather than failing the activation.
  if (names.empty()) return variables;
  auto v = json::Parse(variables);
  if (!v || !v->IsObject()) return variables;
  json::Object kept;
  // Names absent from the variables are skipped. FetchesTheNamedVariables expects {"a":1,"c":3}
  // for the names c, a, so the output order does not follow `names`.
  for (const auto& name : names)
    if (const json::Value* x = v->Find(name)) kept.Set(name, *x);
  auto text = json::Marshal(kept);
  return text ? *text : variables;
}

// Appends a Call whose code is still -1 and returns a reference to it. The reference lasts only
// until the next push to the same vector, so it must be used under the same hold of mu_.
template <class Request>
Call<Request>& Record(std::vector<Call<Request>>& calls, const grpc::ServerContext& ctx, const Request& r) {
  Call<Request> c;
  c.request = r;
  c.authorization = AuthorizationOf(ctx);
  c.deadline_in = DeadlineIn(ctx);
  calls.push_back(std::move(c));
  return calls.back();
}

}  // namespace

// "unknown" covers a value outside the four enumerators.
const char* StateName(JobState s) {
  switch (s) {
    case JobState::kActivatable: return "activatable";
    case JobState::kActivated: return "activated";
    case JobState::kCompleted: return "completed";
    case JobState::kIncident: return "incident";
  }
  return "unknown";
}

// Adapts the generated service to GatewayStandIn. The reference stays valid because server_ is
// declared after service_, so the server is destroyed first, and the destructor's Shutdown has
// already waited for every handler.
class GatewayStandIn::Service final : public pb::Gateway::Service {
 public:
  explicit Service(GatewayStandIn& g) : g_(g) {}

  grpc::Status Topology(grpc::ServerContext* ctx, const pb::TopologyRequest*, pb::TopologyResponse* out) override {
    return g_.Topology(ctx, out);
  }
  grpc::Status ActivateJobs(grpc::ServerContext* ctx, const pb::ActivateJobsRequest* r,
                            grpc::ServerWriter<pb::ActivateJobsResponse>* writer) override {
    return g_.ActivateJobs(ctx, *r, writer);
  }
  grpc::Status CompleteJob(grpc::ServerContext* ctx, const pb::CompleteJobRequest* r,
                           pb::CompleteJobResponse*) override {
    return g_.CompleteJob(ctx, *r);
  }
  grpc::Status FailJob(grpc::ServerContext* ctx, const pb::FailJobRequest* r, pb::FailJobResponse*) override {
    return g_.FailJob(ctx, *r);
  }

 private:
  GatewayStandIn& g_;
};

GatewayStandIn::GatewayStandIn(Options options) : options_(std::move(options)) {}

// The object is built on the heap before Service takes a reference to it, so moving the unique_ptr
// out does not move what the reference points to. With port 0, BuildAndStart fills port_ with the
// port it chose; 0 after the build means the bind failed.
Result<std::unique_ptr<GatewayStandIn>> GatewayStandIn::Start(Options options) {
  std::unique_ptr<GatewayStandIn> g(new GatewayStandIn(std::move(options)));
  g->service_ = std::make_unique<Service>(*g);
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (g->options_.tls) {
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({g->options_.tls->key_pem, g->options_.tls->cert_pem});
    creds = grpc::SslServerCredentials(tls);
  }
  grpc::ServerBuilder builder;
  // Without SO_REUSEPORT (gRPC's default on Linux), a port that another process listens on is
  // refused instead of shared; gRPC's SO_REUSEADDR still rebinds one in TIME-WAIT at once.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(g->options_.host + ":" + std::to_string(g->options_.port), creds, &g->port_);
  builder.RegisterService(g->service_.get());
  g->server_ = builder.BuildAndStart();
  // Returning the error destroys g, whose destructor runs Shutdown, which tolerates a null
  // server_.
  if (!g->server_ || g->port_ == 0)
    return service::errors::Errorf("gateway stand-in: cannot listen on %s:%d", g->options_.host, g->options_.port);
  return g;
}

GatewayStandIn::~GatewayStandIn() { Shutdown(); }

// Idempotent: only the first call gets past the flag. The notify wakes long polls so they see
// shutting_down_ and return what they hold. mu_ is released before Wait because each handler needs
// mu_ to finish, and the one-second deadline cancels calls still running after it.
void GatewayStandIn::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (shutting_down_) return;
    shutting_down_ = true;
  }
  changed_.notify_all();
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_->Wait();
  }
}

// Uses the configured host with the bound port, which differs from options_.port when that was 0.
std::string GatewayStandIn::address() const { return options_.host + ":" + std::to_string(port_); }

// Keys rise by one per job. A new job is kActivatable with available_at at the clock's epoch, so
// it is free at once. The notify lets a waiting long poll take it.
int64_t GatewayStandIn::CreateJob(NewJob spec) {
  int64_t key;
  {
    std::lock_guard lock(mu_);
    key = next_key_++;
    Job& j = jobs_[key];
    j.key = key;
    j.retries = spec.retries;
    j.spec = std::move(spec);
  }
  changed_.notify_all();
  return key;
}

// Returns a copy so the caller can read it without mu_.
std::optional<Job> GatewayStandIn::GetJob(int64_t key) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

std::vector<Job> GatewayStandIn::Jobs() const {
  std::lock_guard lock(mu_);
  std::vector<Job> out;
  for (const auto& [key, j] : jobs_) out.push_back(j);
  return out;
}

// Replaces any earlier injection for the same rpc. A count of 0 or below injects nothing, since
// Refuse checks count > 0.
void GatewayStandIn::InjectFailures(Rpc rpc, grpc::StatusCode code, int count, std::string message) {
  std::lock_guard lock(mu_);
  injected_[rpc] = Injected{code, count, std::move(message)};
}

// nullopt turns the check off.
void GatewayStandIn::RequireAuthorization(std::optional<std::string> value) {
  std::lock_guard lock(mu_);
  required_authorization_ = std::move(value);
}

template <class T>
std::vector<T> GatewayStandIn::Copy(const std::vector<T>& calls) const {
  std::lock_guard lock(mu_);
  return calls;
}
std::vector<Call<pb::ActivateJobsRequest>> GatewayStandIn::ActivateCalls() const { return Copy(activate_calls_); }
std::vector<Call<pb::CompleteJobRequest>> GatewayStandIn::CompleteCalls() const { return Copy(complete_calls_); }
std::vector<Call<pb::FailJobRequest>> GatewayStandIn::FailCalls() const { return Copy(fail_calls_); }
std::vector<Call<pb::TopologyRequest>> GatewayStandIn::TopologyCalls() const { return Copy(topology_calls_); }
int GatewayStandIn::ActivationsInFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}
int GatewayStandIn::MostActivationsInFlight() const {
  std::lock_guard lock(mu_);
  return most_in_flight_;
}

// Takes no lock itself. The condition is checked before the clock, so it runs at least once even
// with a zero timeout, and once more after the sleep that crosses the end.
bool GatewayStandIn::WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<Job> GatewayStandIn::WaitForOutcome(int64_t key, std::chrono::milliseconds timeout) const {
  std::optional<Job> job;
  const bool done = WaitFor(
      [&] {
        job = GetJob(key);
        // failures > 0 also catches a job that FailJob returned to kActivatable. The job returned
        // is the snapshot from the check that succeeded.
        return job && (job->state == JobState::kCompleted || job->state == JobState::kIncident || job->failures > 0);
      },
      timeout);
  if (!done) return std::nullopt;
  return job;
}

// The token is checked first, so a call refused for its token does not use up an injected failure.
// Each injected refusal lowers the count by one.
std::optional<grpc::Status> GatewayStandIn::Refuse(Rpc rpc, const grpc::ServerContext& ctx) {
  if (required_authorization_ && AuthorizationOf(ctx) != *required_authorization_)
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "the bearer token is missing or not accepted");
  auto it = injected_.find(rpc);
  if (it != injected_.end() && it->second.count > 0) {
    --it->second.count;
    return grpc::Status(it->second.code, it->second.message);
  }
  return std::nullopt;
}

// Describes one broker, node 0, at this server's host and bound port, leading the only partition,
// 1.
grpc::Status GatewayStandIn::Topology(grpc::ServerContext* ctx, pb::TopologyResponse* out) {
  std::lock_guard lock(mu_);
  auto& call = Record(topology_calls_, *ctx, pb::TopologyRequest());
  if (auto refused = Refuse(Rpc::kTopology, *ctx)) {
    call.code = refused->error_code();
    return *refused;
  }
  auto* broker = out->add_brokers();
  broker->set_nodeid(0);
  broker->set_host(options_.host);
  broker->set_port(port_);
  broker->set_version(options_.gateway_version);
  auto* partition = broker->add_partitions();
  partition->set_partitionid(1);
  partition->set_role(pb::Partition::LEADER);
  partition->set_health(pb::Partition::HEALTHY);
  out->set_clustersize(1);
  out->set_partitionscount(1);
  out->set_replicationfactor(1);
  out->set_gatewayversion(options_.gateway_version);
  call.code = 0;
  return grpc::Status::OK;
}

// Walks jobs_ in key order, so older jobs go first. A job is free when its back-off has passed, or
// when it is activated and its time-out has passed, so a worker that never answered loses it. Only
// ActivateJobs calls this, and only after the time-out and maxJobsToActivate have been checked to
// be positive.
std::vector<pb::ActivatedJob> GatewayStandIn::Take(const pb::ActivateJobsRequest& r) {
  std::vector<pb::ActivatedJob> out;
  const auto now = Clock::now();
  for (auto& [key, j] : jobs_) {
    if (static_cast<int>(out.size()) >= r.maxjobstoactivate()) break;
    if (j.spec.type != r.type()) continue;
    const bool free = (j.state == JobState::kActivatable && now >= j.available_at) ||
                      (j.state == JobState::kActivated && now >= j.deadline);  // timed out: handed out again
    if (!free) continue;
    j.state = JobState::kActivated;
    j.deadline = now + std::chrono::milliseconds(r.timeout());
    j.activated_at = now;
    j.worker = r.worker();
    ++j.activations;
    pb::ActivatedJob& a = out.emplace_back();
    a.set_key(key);
    a.set_type(j.spec.type);
    a.set_processinstancekey(key + 1);
    a.set_bpmnprocessid(j.spec.bpmn_process_id);
    a.set_processdefinitionversion(1);
    // The process keys are fixed offsets from the job key; for consecutive jobs, key + 1 of one
    // equals the key of the next.
    a.set_processdefinitionkey(key + 2);
    a.set_elementid(j.spec.element_id);
    a.set_elementinstancekey(key + 3);
    a.set_customheaders(j.spec.custom_headers);
    a.set_worker(r.worker());
    a.set_retries(j.retries);
    // The message carries the deadline as wall-clock milliseconds since the epoch, while
    // j.deadline runs on the steady clock.
    a.set_deadline(std::chrono::duration_cast<std::chrono::milliseconds>(
                       (std::chrono::system_clock::now() + std::chrono::milliseconds(r.timeout())).time_since_epoch())
                       .count());
    a.set_variables(Fetch(j.spec.variables, r.fetchvariable()));
    a.set_tenantid("<default>");
  }
  return out;
}

// Gives the earliest future deadline or back-off end, capped at `limit`. It scans jobs of every
// type, so a poll may wake for a job it cannot take and simply wait again.
Clock::time_point GatewayStandIn::NextChange(Clock::time_point limit) const {
  const auto now = Clock::now();
  for (const auto& [key, j] : jobs_) {
    if (j.state == JobState::kActivated && j.deadline > now) limit = std::min(limit, j.deadline);
    if (j.state == JobState::kActivatable && j.available_at > now) limit = std::min(limit, j.available_at);
  }
  return limit;
}

grpc::Status GatewayStandIn::ActivateJobs(grpc::ServerContext* ctx, const pb::ActivateJobsRequest& r,
                                          grpc::ServerWriter<pb::ActivateJobsResponse>* writer) {
  std::unique_lock lock(mu_);
  // The call is kept by index because mu_ is released while writing, and other calls may grow the
  // vector meanwhile.
  const size_t index = activate_calls_.size();
  Record(activate_calls_, *ctx, r);
  auto finish = [&](const grpc::Status& s) {
    activate_calls_[index].code = s.error_code();
    return s;
  };
  if (auto refused = Refuse(Rpc::kActivateJobs, *ctx)) return finish(*refused);
  if (r.type().empty() || r.worker().empty() || r.timeout() < 1 || r.maxjobstoactivate() < 1)
    return finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                               "type and worker must not be blank, timeout and maxJobsToActivate must be positive"));

  // requestTimeout 0 uses the default. A negative value gives a zero poll: end equals now, so Take
  // runs once and the loop breaks. A positive value is taken as milliseconds.
  const std::chrono::milliseconds poll = r.requesttimeout() == 0  ? options_.default_request_timeout
                                         : r.requesttimeout() < 0 ? std::chrono::milliseconds(0)
                                                                  : std::chrono::milliseconds(r.requesttimeout());
  const auto end = Clock::now() + poll;
  // Only calls that passed the checks count as in flight.
  most_in_flight_ = std::max(most_in_flight_, ++in_flight_);
  std::vector<pb::ActivatedJob> jobs;
  for (;;) {
    jobs = Take(r);
    if (!jobs.empty() || shutting_down_ || ctx->IsCancelled() || Clock::now() >= end) break;
    // Wake for a time-out or back-off that ends, and now and then to notice a cancelled call.
    changed_.wait_until(lock, NextChange(std::min(end, Clock::now() + std::chrono::milliseconds(20))));
  }
  --in_flight_;
  // Write can block on flow control, and holding mu_ through it would stall every other RPC and
  // every test accessor.
  lock.unlock();

  // An empty poll ends with no message at all.
  const size_t chunk = options_.max_jobs_per_message > 0 ? static_cast<size_t>(options_.max_jobs_per_message)
                                                         : std::max<size_t>(jobs.size(), 1);
  int messages = 0;
  for (size_t i = 0; i < jobs.size(); i += chunk) {
    pb::ActivateJobsResponse response;
    for (size_t k = i; k < std::min(jobs.size(), i + chunk); ++k) *response.add_jobs() = jobs[k];
    if (!writer->Write(response)) break;  // the caller left: its jobs time out
    ++messages;
  }
  // Relocks only to record the outcome, through the saved index.
  lock.lock();
  activate_calls_[index].messages = messages;
  activate_calls_[index].jobs = static_cast<int>(jobs.size());
  return finish(grpc::Status::OK);
}

// Order of checks: record, Refuse, then key. A completed job answers NOT_FOUND like an unknown
// key, while an activatable job or an incident answers FAILED_PRECONDITION. A job past its
// time-out but not yet taken again is still kActivated, so it is accepted. The notify follows the
// unlock so long polls see FailJob's change.
template <class Request>
grpc::Status GatewayStandIn::OnActivatedJob(Rpc rpc, std::vector<Call<Request>>& calls, grpc::ServerContext& ctx,
                                            const Request& r, const std::function<grpc::Status(Job&)>& apply) {
  grpc::Status status;
  {
    std::lock_guard lock(mu_);
    auto& call = Record(calls, ctx, r);
    auto it = jobs_.find(r.jobkey());
    if (auto refused = Refuse(rpc, ctx)) {
      status = *refused;
    } else if (it == jobs_.end() || it->second.state == JobState::kCompleted) {
      status = grpc::Status(grpc::StatusCode::NOT_FOUND, "no job with key " + std::to_string(r.jobkey()));
    } else if (it->second.state != JobState::kActivated) {
      status = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "the job is not activated");
    } else {
      status = apply(it->second);
    }
    call.code = status.error_code();
  }
  changed_.notify_all();
  return status;
}

grpc::Status GatewayStandIn::CompleteJob(grpc::ServerContext* ctx, const pb::CompleteJobRequest& r) {
  return OnActivatedJob(Rpc::kCompleteJob, complete_calls_, *ctx, r, [&](Job& j) {
    // Empty variables are accepted. A rejected call leaves the job activated, so it can still be
    // completed.
    if (!r.variables().empty() && !IsJsonObject(r.variables()))
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the variables are not a JSON object");
    j.state = JobState::kCompleted;
    j.completed_at = Clock::now();
    j.completed_variables = r.variables();
    return grpc::Status::OK;
  });
}

grpc::Status GatewayStandIn::FailJob(grpc::ServerContext* ctx, const pb::FailJobRequest& r) {
  return OnActivatedJob(Rpc::kFailJob, fail_calls_, *ctx, r, [&](Job& j) {
    // The request's retries replace the job's count. Zero or fewer makes an incident, and a
    // negative back-off counts as none. available_at matters only while the job is kActivatable.
    j.retries = r.retries();
    j.error_message = r.errormessage();
    j.retry_back_off_ms = r.retrybackoff();
    ++j.failures;
    // No retries left: an incident, never handed out again.
    j.state = r.retries() > 0 ? JobState::kActivatable : JobState::kIncident;
    j.available_at = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(r.retrybackoff(), 0));
    return grpc::Status::OK;
  });
}

}  // namespace dravik::stand_ins::gateway
