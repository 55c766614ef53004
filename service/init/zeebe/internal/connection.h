// Private to zeebe: the channel and stub that commands and workers share, their call rules
// (deadline, authorization, one more attempt after UNAUTHENTICATED) and the one place where
// a gRPC status becomes an Error. Owned by the client and its workers; safe for concurrent use.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "gateway_protocol/zeebe.grpc.pb.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/zeebe/client.h"
#include "service/init/zeebe/oauth.h"
#include "service/init/zeebe/settings.h"

namespace dravik::service::zeebe::internal {

using Stub = gateway_protocol::Gateway::Stub;

// The Error of a failed call; an RpcError with the status's code and message.
Error StatusError(const grpc::Status& status);
// Go's names of the gRPC codes ("Unavailable", ...), as error texts show them.
std::string CodeName(int code);

// The longest pause between the channel's connection attempts.
inline constexpr std::chrono::milliseconds kMaxReconnectBackoff{4'000};

// Keep-alive interval, user agent, reconnect back-off, and no HTTP proxy when the
// settings bypass it.
grpc::ChannelArguments ChannelArgs(const ClientSettings& settings);
// Plain text, or TLS with the CA file's certificates or the system's roots.
// Fails on a CA file that cannot be read or holds no certificate.
Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentials(const ClientSettings& settings);

class Connection {
 public:
  // A lazy channel: nothing is dialled until the first call.
  static Result<std::shared_ptr<Connection>> Open(const ClientSettings& settings, const ClientDeps& deps);

  Stub& stub() { return *stub_; }

  // Readies `call`: its deadline (the earlier of the context's and `limit`
  // from now) and the authorization header. Returns the header sent (empty
  // without OAuth), or an UNAVAILABLE RpcError when no token could be had.
  Result<std::string> Prepare(grpc::ClientContext& call, const Context& ctx,
                              std::optional<std::chrono::milliseconds> limit);
  // After a failed call that carried `header`: true when the gateway refused
  // the token and a new attempt should fetch another.
  bool Refused(const grpc::Status& status, const std::string& header);

  // One unary call under `ctx`, with one more attempt after a refused token.
  template <class Req, class Resp>
  Result<Resp> Unary(const Context& ctx, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                     const Req& request) {
    for (int attempt = 0;; ++attempt) {
      if (auto done = ctx.Err()) return *done;
      grpc::ClientContext call;
      auto header = Prepare(call, ctx, std::nullopt);
      if (!header) return header.error();
      Resp response;
      const grpc::Status status = (stub_.get()->*method)(&call, request, &response);
      if (status.ok()) return response;
      if (attempt == 0 && Refused(status, *header)) continue;
      return StatusError(status);
    }
  }

 private:
  Connection(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<OAuthCredentials> oauth);

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Stub> stub_;
  std::unique_ptr<OAuthCredentials> oauth_;  // null without client credentials
};

// The job as handlers see it.
ActivatedJob FromProto(const gateway_protocol::ActivatedJob& job);

// Starts a worker that activates over `connection` and hands jobs with
// `client` to `handler`. Options must have been checked.
std::shared_ptr<JobWorker> StartJobWorker(JobWorkerOptions options, JobHandler handler, JobClient& client,
                                          std::shared_ptr<Connection> connection);

}  // namespace dravik::service::zeebe::internal
