/*
 * Wraps one blocking hiredis connection to one server. Dial parses the address, connects within
 * the dial time-out cut to the deadline, and authenticates when a password is set. DoBatch then
 * sends a batch in one write-and-read pass, setting the socket time-outs per call and converting
 * hiredis replies into Reply trees. A transport failure marks the connection broken, and later
 * calls on it fail at once. Error replies are not failures here; Check turns them into server
 * errors.
 */
#include "service/init/redisdb/internal/conn.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "service/context/context.h"
#include "service/init/redisdb/internal/failure.h"
#include "service/util/strings/strings.h"

namespace dravik::service::redisdb::internal {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using Clock = std::chrono::steady_clock;

// hiredis's messages start upper-case ("Connection refused"); ours continue a sentence.
std::string LowerFirst(const char* text) {
  // Null or empty text becomes "unknown error", so s[0] always exists; "Connection refused"
  // becomes "connection refused".
  std::string s = (text && *text) ? text : "unknown error";
  s[0] = strings::ToLowerASCII(s[0]);
  return s;
}

timeval ToTimeval(microseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1'000'000);
  return tv;
}

// The time left before `deadline`, at most `limit`; none when it has passed.
std::optional<microseconds> Bound(std::chrono::milliseconds limit, Deadline deadline) {
  // With a 3s limit and a deadline 1s away the bound is 1s; with no deadline it is the limit.
  microseconds d = limit;
  if (deadline) {
    const auto left = duration_cast<microseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    d = std::min(d, left);
  }
  return d;
}

Reply Convert(const redisReply* r) {
  Reply out;
  // Strings are copied with their length, so binary data survives; arrays convert element by
  // element, recursively; any other type, nil included, becomes kNil.
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:  // REDIS_REPLY_NIL
      out.type = Reply::Type::kNil;
  }
  return out;
}

}  // namespace

Result<HostPort> SplitHostPort(const std::string& addr) {
  // Splitting at the last colon lets IPv6 literals work: "[::1]:6379" gives host ::1 and port
  // 6379, while "host:", "host:0", "host:6379x" and an address with no colon all fail.
  const size_t colon = addr.rfind(':');
  HostPort hp;
  if (colon != std::string::npos) {
    hp.host = addr.substr(0, colon);
    if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']')
      hp.host = hp.host.substr(1, hp.host.size() - 2);
    const char* first = addr.data() + colon + 1;
    const char* last = addr.data() + addr.size();
    const auto [end, ec] = std::from_chars(first, last, hp.port);
    if (ec == std::errc() && end == last && first != last && hp.port > 0 && hp.port < 65536 && !hp.host.empty())
      return hp;
  }
  return MakeFailure(FailureKind::kUsage, Sprintf("redis: bad address %q: want host:port", addr));
}

std::string JoinHostPort(const std::string& host, int port) {
  // The reverse of SplitHostPort: a host containing a colon is bracketed, so ::1 and 6379 give
  // "[::1]:6379".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& addr, const Options& opts, Deadline deadline) {
  auto hp = SplitHostPort(addr);
  if (!hp) return hp.error();
  const auto timeout = Bound(opts.dial_timeout, deadline);
  // A deadline already passed fails before any socket is opened.
  if (!timeout) return ErrDeadlineExceeded();
  redisContext* c = redisConnectWithTimeout(hp->host.c_str(), hp->port, ToTimeval(*timeout));
  if (c == nullptr) return MakeFailure(FailureKind::kDial, Sprintf("dial tcp %s: out of memory", addr));
  if (c->err != 0) {
    Error e = MakeFailure(FailureKind::kDial, Sprintf("dial tcp %s: connect: %s", addr, LowerFirst(c->errstr)));
    // No Conn owns the context yet, so it is freed here.
    redisFree(c);
    return e;
  }
  // From here the Conn owns the context, so returning on an AUTH failure frees it through the
  // unique_ptr.
  std::unique_ptr<Conn> conn(new Conn(c, addr, opts));
  if (!opts.password.empty()) {
    auto r = conn->Do({"AUTH", opts.password}, deadline);
    if (!r) return r.error();
    // AUTH's error reply arrives as an ordinary Reply; Check turns it into a failure.
    if (auto checked = Check(std::move(*r)); !checked) return checked.error();
  }
  return conn;
}

Conn::Conn(redisContext* c, std::string addr, const Options& opts)
    : c_(c), addr_(std::move(addr)), read_timeout_(opts.read_timeout), write_timeout_(opts.write_timeout) {}

Conn::~Conn() { redisFree(c_); }

// The caller passes errno saved right after the failed hiredis call. With socket time-outs set, a
// blocked read or write fails with EAGAIN or EWOULDBLOCK, reported as a time-out rather than plain
// I/O.
Error Conn::TransportError(int saved_errno) {
  broken_ = true;
  switch (c_->err) {
    case REDIS_ERR_IO:
      if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)
        return MakeFailure(FailureKind::kTimeout, Sprintf("redis %s: i/o timeout", addr_));
      return MakeFailure(FailureKind::kIO, Sprintf("redis %s: %s", addr_, LowerFirst(c_->errstr)));
    case REDIS_ERR_EOF: return MakeFailure(FailureKind::kIO, Sprintf("redis %s: %s", addr_, LowerFirst(c_->errstr)));
    case REDIS_ERR_PROTOCOL:
      return MakeFailure(FailureKind::kProtocol, Sprintf("redis %s: protocol error: %s", addr_, c_->errstr));
    default: return MakeFailure(FailureKind::kIO, Sprintf("redis %s: %s", addr_, LowerFirst(c_->errstr)));
  }
}

// hiredis keeps one time-out for both directions; the socket options take
// the read and write time-outs separately.
Result<void> Conn::SetTimeouts(Deadline deadline) {
  // Both bounds come from the same deadline, so one that has passed fails the call before anything
  // is sent.
  const auto read = Bound(read_timeout_, deadline);
  const auto write = Bound(write_timeout_, deadline);
  if (!read || !write) return ErrDeadlineExceeded();
  const auto set = [&](int option, microseconds want, microseconds& current) -> Result<void> {
    // The last value set is cached, so an unchanged time-out costs no system call; the cache
    // changes only when setsockopt succeeds.
    if (want == current) return {};
    const timeval tv = ToTimeval(want);
    if (setsockopt(c_->fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
      broken_ = true;
      return MakeFailure(FailureKind::kIO,
                         Sprintf("redis %s: setsockopt: %s", addr_, LowerFirst(errors::ErrnoText(errno).c_str())));
    }
    current = want;
    return {};
  };
  if (auto r = set(SO_RCVTIMEO, *read, current_read_); !r) return r;
  return set(SO_SNDTIMEO, *write, current_write_);
}

bool Conn::PeerClosed() const {
  // A zero poll time-out means the check never waits; an idle connection that reads as ready has
  // been closed by the server or holds data no command asked for.
  pollfd p{.fd = c_->fd, .events = POLLIN, .revents = 0};
  // A failed poll (EINTR) says nothing: the command then finds out.
  return ::poll(&p, 1, 0) > 0;
}

Result<std::vector<Reply>> Conn::DoBatch(const std::vector<const Command*>& cmds, Deadline deadline) {
  if (broken_) return MakeFailure(FailureKind::kIO, Sprintf("redis %s: connection is broken", addr_));
  if (auto r = SetTimeouts(deadline); !r) return r.error();
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  // All commands are appended to hiredis's output buffer first; the first redisGetReply writes
  // them out, so the batch costs one round trip and replies come back in command order.
  for (const Command* cmd : cmds) {
    // argv and lens are reused for each command and only point into the Command strings, which the
    // caller holds for the whole call.
    argv.clear();
    lens.clear();
    for (const std::string& a : *cmd) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    if (redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK)
      return TransportError(errno);
  }
  std::vector<Reply> replies;
  replies.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    void* raw = nullptr;
    // errno is cleared so that a value left from earlier is not read as a time-out.
    errno = 0;
    if (redisGetReply(c_, &raw) != REDIS_OK) return TransportError(errno);
    // Convert copies the reply out before freeReplyObject releases hiredis's memory.
    replies.push_back(Convert(static_cast<const redisReply*>(raw)));
    freeReplyObject(raw);
  }
  return replies;
}

Result<Reply> Conn::Do(const Command& cmd, Deadline deadline) {
  auto r = DoBatch({&cmd}, deadline);
  if (!r) return r.error();
  return std::move(r->front());
}

Result<Reply> Check(Reply reply) {
  if (reply.type == Reply::Type::kError) return ServerError(std::move(reply.str));
  return reply;
}

}  // namespace dravik::service::redisdb::internal
