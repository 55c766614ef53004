// The client's own failures as Error values: server error replies, transport
// failures, pool time-outs and a closed client, each with its kind so that
// the retry rules can tell them apart. Immutable values, safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "service/errors/errors.h"

namespace dravik::service::redisdb::internal {

enum class FailureKind {
  kServer,       // an error reply; its text as the server sent it
  kDial,         // the connection could not be made
  kIO,           // the connection broke while in use
  kTimeout,      // a socket time-out
  kProtocol,     // a reply that cannot be read
  kPoolTimeout,  // no free pooled connection in time
  kClosed,       // the client was closed
  kUsage,        // a request the client cannot route or send
};

class Failure final : public errors::ErrorImpl {
 public:
  Failure(FailureKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  FailureKind kind() const { return kind_; }

 private:
  FailureKind kind_;
  std::string text_;
};

Error MakeFailure(FailureKind kind, std::string text);
inline Error ServerError(std::string text) { return MakeFailure(FailureKind::kServer, std::move(text)); }
// "redis: client is closed"
Error ClosedError();

// The kind of a failure made here; none for other errors (a context's, Nil()).
std::optional<FailureKind> KindOf(const Error& err);

// Worth another attempt: transport failures and the replies that say the
// server or cluster is busy for a while (LOADING, TRYAGAIN, CLUSTERDOWN).
bool IsRetryable(const Error& err);

// A cluster redirection reply: "MOVED <slot> <host:port>" or "ASK ...".
struct Redirect {
  bool ask = false;
  int slot = 0;
  std::string addr;
};
std::optional<Redirect> AsRedirect(const Error& err);

}  // namespace dravik::service::redisdb::internal
