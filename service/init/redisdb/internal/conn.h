// Conn: one blocking hiredis connection to one node, owned by one pool and
// used by one thread at a time. Every hiredis failure becomes an Error here;
// no hiredis type leaves this file's implementation.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/init/redisdb/client.h"
#include "service/init/redisdb/internal/args.h"
#include "service/init/redisdb/options.h"

struct redisContext;

namespace dravik::service::redisdb::internal {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// "host:port" split; the host without IPv6 brackets.
struct HostPort {
  std::string host;
  int port = 0;
};
Result<HostPort> SplitHostPort(const std::string& addr);
// "host:port", with brackets around an IPv6 host.
std::string JoinHostPort(const std::string& host, int port);

class Conn {
 public:
  // Connects within the dial time-out (or the deadline, if earlier) and
  // authenticates when a password is set.
  static Result<std::unique_ptr<Conn>> Dial(const std::string& addr, const Options& opts, Deadline deadline);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes every command at once, then reads one reply per command. Server
  // error replies are returned as replies of type kError; a transport
  // failure fails the whole batch and breaks the connection.
  Result<std::vector<Reply>> DoBatch(const std::vector<const Command*>& cmds, Deadline deadline);
  Result<Reply> Do(const Command& cmd, Deadline deadline);

  // True once a transport failure left the connection unusable.
  bool Broken() const { return broken_; }
  // Whether the socket of a connection with no command in flight has something to read: the
  // server closed it (it restarted, or dropped the client), as nothing else comes unasked.
  bool PeerClosed() const;
  const std::string& addr() const { return addr_; }

  std::chrono::steady_clock::time_point last_used{};  // set by the pool when returned

 private:
  Conn(redisContext* c, std::string addr, const Options& opts);
  Result<void> SetTimeouts(Deadline deadline);
  Error TransportError(int saved_errno);

  redisContext* c_;
  std::string addr_;
  std::chrono::milliseconds read_timeout_, write_timeout_;
  std::chrono::microseconds current_read_{-1}, current_write_{-1};  // as set on the socket
  bool broken_ = false;
};

// A server error reply as an Error; any other reply as itself.
Result<Reply> Check(Reply reply);

}  // namespace dravik::service::redisdb::internal
