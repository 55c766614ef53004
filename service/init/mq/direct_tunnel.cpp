#include "service/init/mq/internal/direct_tunnel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace dravik::service::mq::internal {
namespace {

// paho's request is one CONNECT line and a Host line; more than this is no paho.
constexpr size_t kMaxRequestHead = size_t{8} * 1024;
constexpr std::string_view kHeadEnd = "\r\n\r\n";
// paho checks the first 12 bytes ("HTTP/1.1 200") and drops the rest of what it has
// read, so the answer goes out in one piece.
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";

bool Retry(ssize_t n) { return n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK); }

// Waits until one of `fds` is ready; false once `wake` is, when the tunnel stops.
template <size_t N>
bool Await(std::array<pollfd, N>& fds, int wake) {
  std::array<pollfd, N + 1> all{};
  for (size_t i = 0; i < N; ++i) all[i] = {fds[i].fd, fds[i].events, 0};
  all[N] = {wake, POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(all.data(), all.size(), -1);
  } while (n < 0 && errno == EINTR);
  if (n < 0 || all[N].revents != 0) return false;
  for (size_t i = 0; i < N; ++i) fds[i].revents = all[i].revents;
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

// The broker's socket once connected, or -1 when no address of it answers, `client` has
// gone away meanwhile (paho gives up on its proxy after 10 s) or the tunnel stops.
int Dial(const std::string& host, const std::string& port, int client, int wake) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int connected = -1;
  for (const addrinfo* a = found; a != nullptr && connected < 0; a = a->ai_next) {
    fd::UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!s) continue;
    if (::connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      std::array<pollfd, 2> w{{{s.get(), POLLOUT, 0}, {client, POLLIN, 0}}};
      if (!Await(w, wake) || w[1].revents != 0) break;
      int error = 0;
      socklen_t len = sizeof error;
      if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) continue;
    }
    connected = s.release();
  }
  ::freeaddrinfo(found);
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
  fd::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener) return errors::Errorf("direct tunnel: socket: %s", errors::ErrnoText(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return errors::Errorf("direct tunnel: listen on 127.0.0.1: %s", errors::ErrnoText(errno));
  fd::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return errors::Errorf("direct tunnel: eventfd: %s", errors::ErrnoText(errno));
  return std::unique_ptr<DirectTunnel>(
      new DirectTunnel(std::move(listener), std::move(wake), ntohs(a.sin_port), std::move(host), port));
}

DirectTunnel::DirectTunnel(fd::UniqueFd listener, fd::UniqueFd wake, int listen_port, std::string host, int64_t port)
    : listener_(std::move(listener)),
      wake_(std::move(wake)),
      host_(std::move(host)),
      port_(std::to_string(port)),
      url_("http://127.0.0.1:" + std::to_string(listen_port)),
      thread_([this] { Run(); }) {}

DirectTunnel::~DirectTunnel() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void DirectTunnel::Run() const {
  for (;;) {
    std::array<pollfd, 1> l{{{listener_.get(), POLLIN, 0}}};
    if (!Await(l, wake_.get())) return;
    const fd::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (client) Serve(client.get());
  }
}

void DirectTunnel::Serve(int client) const {
  std::string head;
  std::array<char, 1024> buf{};
  size_t end = std::string::npos;
  while ((end = head.find(kHeadEnd)) == std::string::npos) {
    if (head.size() > kMaxRequestHead) return;
    std::array<pollfd, 1> r{{{client, POLLIN, 0}}};
    if (!Await(r, wake_.get())) return;
    const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
    if (n == 0 || (n < 0 && !Retry(n))) return;
    if (n > 0) head.append(buf.data(), static_cast<size_t>(n));
  }
  // Whatever host the request names, the broker of the settings is dialled: this is
  // no proxy for anything else.
  const fd::UniqueFd broker(Dial(host_, port_, client, wake_.get()));
  if (!broker) {
    (void)SendAll(client, kBadGateway, wake_.get());
    return;
  }
  // Bytes sent behind the request head belong to the broker.
  if (!SendAll(client, kEstablished, wake_.get()) ||
      !SendAll(broker.get(), std::string_view(head).substr(end + kHeadEnd.size()), wake_.get()))
    return;
  Pump(client, broker.get(), wake_.get());
}

}  // namespace dravik::service::mq::internal
