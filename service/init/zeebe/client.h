// zeebe::Client, the engine client over the gateway's gRPC protocol (job commands, workers,
// topology), and NewZeebe, the connector that opens it. The client owns its channel and
// workers; any thread may call it, except Close on a worker's handler thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/connector.h"
#include "service/init/zeebe/job.h"
#include "service/init/zeebe/oauth.h"
#include "service/init/zeebe/settings.h"
#include "service/init/zeebe/worker.h"
#include "service/util/clock/clock.h"

namespace dravik::service::zeebe {

inline constexpr std::string_view kCreateClientError = "创建流程引擎客户端错误: %+v";
inline constexpr std::string_view kCloseError = "zb close error: %s";

// A failed gateway call: the gRPC status code (0..16) and its details. The
// text reads "rpc error: code = Unavailable desc = ...".
class RpcError final : public errors::ErrorImpl {
 public:
  RpcError(int code, std::string details) : code_(code), details_(std::move(details)) {}
  std::string Text() const override;
  int code() const { return code_; }
  const std::string& details() const { return details_; }

 private:
  int code_;
  std::string details_;
};

// The gRPC status code of `err` (or of an error it wraps), or -1 when it is not a gateway call's failure.
int RpcCode(const Error& err);

struct Broker {
  int32_t node_id = 0;
  std::string host;
  int32_t port = 0;
  std::string version;
};

struct Topology {
  std::vector<Broker> brokers;
  int32_t cluster_size = 0;
  int32_t partitions_count = 0;
  int32_t replication_factor = 0;
  std::string gateway_version;
};

class Client : public JobClient {
 public:
  // Opens a worker: activation starts at once, on threads of its own. Fails
  // on an empty job type or a non-positive maximum or concurrency, and after Close.
  virtual Result<std::shared_ptr<JobWorker>> NewJobWorker(JobWorkerOptions options, JobHandler handler) = 0;
  // The gateway's view of the cluster; the simplest call that reaches it.
  virtual Result<Topology> GetTopology(const Context& ctx) = 0;
  // Closes every worker (see JobWorker::Close), then releases the channel.
  // Calls after the first one fail, as does every command after it.
  virtual Result<void> Close() = 0;
};

// Seams for tests; the defaults are production's.
struct ClientDeps {
  // Token expiry reads its steady time. Not owned: it must outlive the client.
  std::reference_wrapper<const clock::Clock> clock = clock::RealClock();
  TokenFetcher fetch_token;  // null: FetchToken over libcurl
};

// A client with resolved settings. The channel connects lazily: an
// unreachable gateway is no error here. Fails on a CA file that cannot be read.
Result<std::shared_ptr<Client>> NewClient(const ClientSettings& settings, const ClientDeps& deps = {});

// The connector: the settings under the environment (`env`), then the client;
// its clean-up closes the client and logs "zb close error: %s" on failure.
// On failure, "创建流程引擎客户端错误: %+v" with the cause, no client and no clean-up.
init::Opened<std::shared_ptr<Client>> NewZeebe(const config::Zeebe& settings, const Environment& env,
                                               const ClientDeps& deps = {});
// The same under the process environment.
init::Opened<std::shared_ptr<Client>> NewZeebe(const config::Zeebe& settings);

}  // namespace dravik::service::zeebe
