#include "service/init/mq/internal/direct_tunnel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "service/init/mq/internal/lookup.h"
#include "service/util/strings/strings.h"

namespace dravik::service::mq::internal {
namespace {

using Clock = std::chrono::steady_clock;

// paho's request is one CONNECT line, a Host line and its Proxy-authorization; more than
// this is no paho.
constexpr size_t kMaxRequestHead = size_t{8} * 1024;
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
// paho checks the first 12 bytes ("HTTP/1.1 200") and drops the rest of what it has
// read, so the answer goes out in one piece.
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
// To every request that is not a CONNECT carrying the credential.
constexpr std::string_view kAuthenticationRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"dravik\"\r\n"
    "Connection: close\r\n\r\n";
constexpr std::string_view kAuthorizationHeader = "Proxy-Authorization";
constexpr std::string_view kBasic = "Basic ";
constexpr std::string_view kUser = "dravik";
constexpr size_t kSecretBytes = 16;  // 128 bits, written as 32 hexadecimal digits
// Connections taken from the listener between two reads of the pending heads: a local flood
// that refills the queue as fast as it is emptied cannot keep the heads from being read.
constexpr int kAcceptsPerRound = 16;

bool Retry(ssize_t n) { return n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK); }

// Waits until one of `fds` is ready or `until` passes (then every revents is 0); false once
// `wake` is ready, when the tunnel stops.
bool Await(std::span<pollfd> fds, int wake, std::optional<Clock::time_point> until = std::nullopt) {
  std::vector<pollfd> all(fds.begin(), fds.end());
  all.push_back({wake, POLLIN, 0});
  int n = 0;
  do {
    int timeout = -1;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    }
    n = ::poll(all.data(), all.size(), timeout);
    // A wait cut at a minute goes on until `until` itself.
  } while ((n < 0 && errno == EINTR) || (n == 0 && until && Clock::now() < *until));
  if (n < 0 || all.back().revents != 0) return false;
  for (size_t i = 0; i < fds.size(); ++i) fds[i].revents = all[i].revents;
  return true;
}

bool SendAll(int fd, std::string_view data, int wake) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    std::array<pollfd, 1> w{{{fd, POLLOUT, 0}}};
    if (!Retry(n) || !Await(w, wake)) return false;
  }
  return true;
}

// An answer that fits a fresh socket's send buffer, sent without waiting: the client is
// being closed anyway.
void SendAndForget(int fd, std::string_view data) { (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

std::string Base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Letters and digits, from the system's random source.
std::optional<std::string> NewSecret() {
  std::array<unsigned char, kSecretBytes> raw{};
  if (::RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return std::nullopt;
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : raw) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  ::OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

// Whether `head` is a CONNECT request whose Proxy-Authorization is `want` ("Basic <token>").
// The token is compared in constant time; its length is no secret.
bool Authorized(std::string_view head, std::string_view want) {
  if (!head.starts_with("CONNECT ")) return false;
  bool ok = false;
  for (size_t at = head.find(kLineEnd); at != std::string_view::npos; at = head.find(kLineEnd)) {
    head.remove_prefix(at + kLineEnd.size());
    const std::string_view line = head.substr(0, head.find(kLineEnd));
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !strings::EqualFoldASCII(line.substr(0, colon), kAuthorizationHeader))
      continue;
    const std::string_view value = strings::TrimSpace(line.substr(colon + 1));
    if (value.size() != want.size() || !strings::EqualFoldASCII(value.substr(0, kBasic.size()), kBasic)) continue;
    const size_t token = kBasic.size();
    ok = ok || ::CRYPTO_memcmp(value.data() + token, want.data() + token, want.size() - token) == 0;
  }
  return ok;
}

// The IPv4 address of socket `fd`'s own end, or of its peer's; none for any other descriptor.
std::optional<sockaddr_in> InetAddress(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  auto* sa = reinterpret_cast<sockaddr*>(&a);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0 || len != sizeof a ||
      a.sin_family != AF_INET)
    return std::nullopt;
  return a;
}

bool Same(const std::optional<sockaddr_in>& a, const sockaddr_in& b) {
  return a && a->sin_port == b.sin_port && a->sin_addr.s_addr == b.sin_addr.s_addr;
}

// Whether this process holds the client end of a connection that the listener at `here`
// accepted from `from`: a socket whose own address is `from` and whose peer is `here`. Both
// ends are compared, since Linux gives one local port to connections towards different
// destinations; together they name one connection. Also true when the descriptors cannot be
// listed (the process is out of them): the client is then read, and the credential decides.
bool HeldByThisProcess(const sockaddr_in& from, const sockaddr_in& here) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    if (Same(InetAddress(fd, false), from) && Same(InetAddress(fd, true), here)) return true;
  }
  return static_cast<bool>(ec);
}

// One client whose request head is still coming.
struct Pending {
  fd::UniqueFd fd;
  std::string head;
  Clock::time_point deadline;
};

enum class Read { kMore, kHead, kBroken };

// One read of `p`'s request: kHead once the head is whole, kBroken when the client has
// closed, failed or sent more than a head.
Read ReadHead(Pending& p) {
  std::array<char, 1024> buf{};
  const ssize_t n = ::recv(p.fd.get(), buf.data(), buf.size(), 0);
  if (n == 0 || (n < 0 && !Retry(n))) return Read::kBroken;
  if (n > 0) p.head.append(buf.data(), static_cast<size_t>(n));
  if (p.head.find(kHeadEnd) != std::string::npos) return Read::kHead;
  return p.head.size() > kMaxRequestHead ? Read::kBroken : Read::kMore;
}

// The broker's socket once connected, or -1 when no address of it answers, `client` has
// gone away meanwhile (paho gives up at its connect time-out) or the tunnel stops. Once
// `answer_by` has passed, `client` is answered 200 (`answered`) and the dial goes on: paho
// then sends its MQTT CONNECT, which waits in `client` until the broker is there.
int Dial(const std::string& host, int64_t port, int client, int wake, Clock::time_point answer_by, bool& answered) {
  const auto found = LookUp(host, port);
  if (!found) return -1;
  int connected = -1;
  bool gone = false;
  for (const addrinfo* a = found->get(); a != nullptr && connected < 0 && !gone; a = a->ai_next) {
    fd::UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!s) continue;
    if (::connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      // Only the client's close is watched: what it sends stays in its socket meanwhile.
      std::array<pollfd, 2> w{{{s.get(), POLLOUT, 0}, {client, POLLRDHUP, 0}}};
      for (;;) {
        if (!Await(w, wake, answered ? std::nullopt : std::optional(answer_by)) || w[1].revents != 0) {
          gone = true;
          break;
        }
        if (w[0].revents != 0) break;
        if (!SendAll(client, kEstablished, wake)) {
          gone = true;
          break;
        }
        answered = true;
      }
      if (gone) break;
      int error = 0;
      socklen_t len = sizeof error;
      if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) continue;
    }
    connected = s.release();
  }
  return connected;
}

// Carries bytes both ways until either side closes or fails, or the tunnel stops.
void Pump(int client, int broker, int wake) {
  std::array<char, size_t{16} * 1024> buf{};
  std::array<pollfd, 2> fds{{{client, POLLIN, 0}, {broker, POLLIN, 0}}};
  for (;;) {
    if (!Await(fds, wake)) return;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (n == 0 || (n < 0 && !Retry(n))) return;
      if (n > 0 && !SendAll(fds[1 - i].fd, {buf.data(), static_cast<size_t>(n)}, wake)) return;
    }
  }
}

}  // namespace

bool PahoTakesEnvironmentProxy() {
  // The only variable paho reads for a tcp:// broker; "https_proxy" is for ssl:// ones.
  return std::getenv("http_proxy") != nullptr;  // NOLINT(concurrency-mt-unsafe): read-only
}

Result<std::unique_ptr<DirectTunnel>> DirectTunnel::Start(std::string host, int64_t port) {
  return Start(std::move(host), port, Options{});
}

Result<std::unique_ptr<DirectTunnel>> DirectTunnel::Start(std::string host, int64_t port, const Options& o) {
  fd::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener) return errors::Errorf("direct tunnel: socket: %s", errors::ErrnoText(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Room for a local flood's connections with paho's behind them: the kernel drops a SYN
  // that finds the queue full, and paho sends it again only after 1 s, then 3 s.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return errors::Errorf("direct tunnel: listen on 127.0.0.1: %s", errors::ErrnoText(errno));
  fd::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return errors::Errorf("direct tunnel: eventfd: %s", errors::ErrnoText(errno));
  const auto secret = NewSecret();
  if (!secret) return errors::Plain("direct tunnel: the system's random source failed");
  const std::string credential = std::string(kUser) + ":" + *secret;
  std::string url = "http://" + credential + "@127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  return std::unique_ptr<DirectTunnel>(new DirectTunnel(std::move(listener), std::move(wake), std::move(url),
                                                        std::string(kBasic) + Base64(credential), std::move(host), port,
                                                        o));
}

DirectTunnel::DirectTunnel(fd::UniqueFd listener, fd::UniqueFd wake, std::string url, std::string authorization,
                           std::string host, int64_t port, const Options& o)
    : listener_(std::move(listener)),
      wake_(std::move(wake)),
      url_(std::move(url)),
      authorization_(std::move(authorization)),
      host_(std::move(host)),
      port_(port),
      options_(o),
      thread_([this] { Run(); }) {}

DirectTunnel::~DirectTunnel() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void DirectTunnel::Run() {
  fd::UniqueFd client;
  std::string head;
  if (!Authenticate(client, head)) return;
  // The service's own connection has come, and paho dials its proxy once per connection:
  // nothing more is taken.
  listener_.reset();
  Serve(client.get(), std::string_view(head).substr(head.find(kHeadEnd) + kHeadEnd.size()));
  client.reset();
  // The thread ends with the tunnel: a lost connection ends the process through the fatal
  // line while the tunnel stands, and a thread that had ended would be left unjoined then.
  (void)Await(std::span<pollfd>(), wake_.get());
}

bool DirectTunnel::Authenticate(fd::UniqueFd& client, std::string& head) {
  const std::optional<sockaddr_in> here = InetAddress(listener_.get(), false);
  std::deque<Pending> pending;  // the longest waiting first
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign(1, {listener_.get(), POLLIN, 0});
    std::optional<Clock::time_point> until;
    for (const Pending& p : pending) {
      fds.push_back({p.fd.get(), POLLIN, 0});
      until = std::min(until.value_or(p.deadline), p.deadline);
    }
    if (!Await(fds, wake_.get(), until)) return false;
    const auto now = Clock::now();
    for (size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      const Read r = fds[i + 1].revents != 0 ? ReadHead(p) : Read::kMore;
      if (r == Read::kHead) {
        if (Authorized(p.head, authorization_)) {
          client = std::move(p.fd);
          head = std::move(p.head);
          return true;  // the others are closed with `pending`
        }
        SendAndForget(p.fd.get(), kAuthenticationRequired);
      }
      if (r != Read::kMore || now >= p.deadline) p.fd.reset();
    }
    std::erase_if(pending, [](const Pending& p) { return !p.fd; });
    if (fds[0].revents == 0) continue;
    for (int taken = 0; taken < kAcceptsPerRound; ++taken) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      fd::UniqueFd c(
          ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!c) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: the longest waiting client makes room, or the next round retries.
        if ((errno == EMFILE || errno == ENFILE) && !pending.empty()) {
          pending.pop_front();
          continue;
        }
        break;
      }
      // Another process's client is answered unread and closed: it costs one accept, and
      // the service's own client never waits behind it.
      if (!here || len != sizeof from || !HeldByThisProcess(from, *here)) {
        SendAndForget(c.get(), kAuthenticationRequired);
        continue;
      }
      if (pending.size() >= options_.max_pending) pending.pop_front();
      pending.push_back({std::move(c), {}, now + options_.head_deadline});
    }
  }
}

void DirectTunnel::Serve(int client, std::string_view behind_head) const {
  // Whatever host the request names, the broker of the settings is dialled: this is
  // no proxy for anything else.
  bool answered = false;
  const fd::UniqueFd broker(Dial(host_, port_, client, wake_.get(), Clock::now() + options_.answer_hold, answered));
  if (!broker) {
    // Answered already, the close itself tells paho.
    if (!answered) SendAndForget(client, kBadGateway);
    return;
  }
  // Bytes sent behind the request head belong to the broker.
  if ((!answered && !SendAll(client, kEstablished, wake_.get())) || !SendAll(broker.get(), behind_head, wake_.get()))
    return;
  Pump(client, broker.get(), wake_.get());
}

}  // namespace dravik::service::mq::internal
