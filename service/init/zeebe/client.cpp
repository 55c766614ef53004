/*
 * Implements the engine client over one shared gateway connection, and the connector that opens
 * it. NewClient opens an internal::Connection and wraps it in ClientImpl. Each command copies the
 * connection pointer under the mutex, then sends one unary call without holding the lock. Close
 * marks the client closed, stops its workers outside the lock, then drops the connection, so later
 * commands fail with the closed error. NewZeebe resolves the settings, builds the client and
 * returns a clean-up that closes it.
 */
#include "service/init/zeebe/client.h"

#include "service/init/zeebe/internal/connection.h"
#include "service/logger/logger.h"
#include "service/util/json/json.h"
#include "service/util/sync/mutex.h"

namespace dravik::service::zeebe {

// Reads like "rpc error: code = NotFound desc = no job with key 42"; CodeName turns the numeric
// status into its name.
std::string RpcError::Text() const { return "rpc error: code = " + internal::CodeName(code_) + " desc = " + details_; }

int RpcCode(const Error& err) {
  // Walks the cause chain, so a gateway failure wrapped in other errors still yields its code; the
  // first RpcError found wins.
  for (const Error* e = &err; e != nullptr; e = e->Cause())
    if (const auto* rpc = e->As<RpcError>()) return rpc->code();
  return -1;
}

namespace {

const Error& Closed() {
  // One shared error for every call after Close, built on first use.
  static const Error e = errors::Plain("zeebe: the client is closed");
  return e;
}

class ClientImpl final : public Client {
 public:
  ClientImpl(ClientSettings settings, std::shared_ptr<internal::Connection> conn)
      : settings_(std::move(settings)), conn_(std::move(conn)) {}
  // Destruction closes too; the result is dropped, so a client that was already closed destructs
  // quietly.
  ~ClientImpl() override { (void)Close(); }

  Result<void> CompleteJob(const Context& ctx, int64_t job_key, const std::string& variables_json) override {
    // An empty string sends no variables; anything else must parse as a JSON object. This check
    // runs before the connection check, so a bad payload fails this way even after Close.
    if (!variables_json.empty()) {
      auto parsed = json::Parse(variables_json);
      if (!parsed || !parsed->IsObject())
        return errors::Errorf("complete job %d: the variables are not one JSON object", job_key);
    }
    // The local copy keeps the connection alive for this call even if Close resets conn_
    // meanwhile.
    auto conn = Conn();
    if (!conn) return Closed();
    gateway_protocol::CompleteJobRequest request;
    request.set_jobkey(job_key);
    request.set_variables(variables_json);
    auto sent = conn->Unary(ctx, &internal::Stub::CompleteJob, request);
    if (!sent) return sent.error();
    return {};
  }

  Result<void> FailJob(const Context& ctx, int64_t job_key, int32_t retries,
                       const std::string& error_message) override {
    auto conn = Conn();
    if (!conn) return Closed();
    gateway_protocol::FailJobRequest request;
    request.set_jobkey(job_key);
    request.set_retries(retries);
    request.set_errormessage(error_message);
    auto sent = conn->Unary(ctx, &internal::Stub::FailJob, request);
    if (!sent) return sent.error();
    return {};
  }

  std::string Describe() const override {
    // Never the client secret.
    return Sprintf("&{GatewayAddress:%s UsePlaintextConnection:%v CaCertificatePath:%s KeepAlive:%dms OAuth:%v}",
                   settings_.gateway_address, settings_.use_plaintext, settings_.ca_certificate_path,
                   static_cast<int64_t>(settings_.keep_alive.count()), settings_.oauth.has_value());
  }

  Result<std::shared_ptr<JobWorker>> NewJobWorker(JobWorkerOptions options, JobHandler handler) override {
    if (options.job_type.empty()) return errors::Plain("zeebe: a job worker needs a job type");
    if (options.worker_name.empty()) return errors::Plain("zeebe: a job worker needs a name");
    if (options.max_jobs_active < 1) return errors::Plain("zeebe: a job worker needs a positive maximum of jobs");
    if (options.concurrency < 1) return errors::Plain("zeebe: a job worker needs at least one handler thread");
    if (!handler) return errors::Plain("zeebe: a job worker needs a handler");
    // Validation runs before the lock. The closed check and the push_back happen together under
    // the lock, so no worker is added after Close has taken the list.
    sync::MutexLock lock(mu_);
    if (closed_ || !conn_) return Closed();
    auto worker = internal::StartJobWorker(std::move(options), std::move(handler), *this, conn_);
    workers_.push_back(worker);
    return worker;
  }

  Result<Topology> GetTopology(const Context& ctx) override {
    auto conn = Conn();
    if (!conn) return Closed();
    auto reply = conn->Unary(ctx, &internal::Stub::Topology, gateway_protocol::TopologyRequest());
    if (!reply) return reply.error();
    Topology t;
    t.cluster_size = reply->clustersize();
    t.partitions_count = reply->partitionscount();
    t.replication_factor = reply->replicationfactor();
    t.gateway_version = reply->gatewayversion();
    for (const auto& b : reply->brokers()) t.brokers.push_back({b.nodeid(), b.host(), b.port(), b.version()});
    return t;
  }

  Result<void> Close() override {
    std::vector<std::shared_ptr<JobWorker>> workers;
    {
      sync::MutexLock lock(mu_);
      // A second Close fails with the closed error, which the connector's clean-up then logs.
      if (closed_) return Closed();
      closed_ = true;
      workers.swap(workers_);
    }
    // Handlers that still run may send their commands: the channel goes last.
    for (auto& w : workers) w->Close();
    // The lock is taken again only to reset the guarded conn_; commands that already copied the
    // pointer finish on their own copy.
    sync::MutexLock lock(mu_);
    conn_.reset();
    return {};
  }

 private:
  std::shared_ptr<internal::Connection> Conn() const DRAVIK_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return conn_;
  }

  const ClientSettings settings_;
  mutable sync::Mutex mu_;
  bool closed_ DRAVIK_GUARDED_BY(mu_) = false;
  std::shared_ptr<internal::Connection> conn_ DRAVIK_GUARDED_BY(mu_);  // null once closed
  std::vector<std::shared_ptr<JobWorker>> workers_ DRAVIK_GUARDED_BY(mu_);
};

}  // namespace

Result<std::shared_ptr<Client>> NewClient(const ClientSettings& settings, const ClientDeps& deps) {
  auto conn = internal::Connection::Open(settings, deps);
  if (!conn) return conn.error();
  return std::shared_ptr<Client>(std::make_shared<ClientImpl>(settings, std::move(*conn)));
}

init::Opened<std::shared_ptr<Client>> NewZeebe(const config::Zeebe& section, const Environment& env,
                                               const ClientDeps& deps) {
  init::Opened<std::shared_ptr<Client>> opened;
  auto settings = ResolveSettings(section, env);
  // A settings failure flows into the same branch as a client failure, so both get the
  // kCreateClientError wrapping and leave no client or clean-up.
  Result<std::shared_ptr<Client>> client =
      settings ? NewClient(*settings, deps) : Result<std::shared_ptr<Client>>(settings.error());
  if (!client) {
    opened.error = errors::Errorf(kCreateClientError, client.error());
    return opened;
  }
  opened.client = *client;
  // The clean-up holds its own reference, so the client lives until the clean-up runs even if the
  // caller drops opened.client; running it twice logs the closed error.
  opened.cleanup = [c = *client] {
    if (auto closed = c->Close(); !closed) logger::Errorf(kCloseError, closed.error());
  };
  return opened;
}

init::Opened<std::shared_ptr<Client>> NewZeebe(const config::Zeebe& section) {
  return NewZeebe(section, LookupEnvironment());
}

}  // namespace dravik::service::zeebe
