// Test helpers of mq: the brokers that scripts/servers starts (read from the
// environment, so a test skips when its broker is not configured), names of a
// test's own, a collector of handler calls, a proxy that refuses and a port where a
// TCP connect hangs. Tests only; the collector and the proxy are thread-safe,
// everything else is called from the test's thread.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/mocks/mq/mq_testing.h is for tests only: link dravik_mq_mocks"
#endif

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/config/config.h"
#include "service/init/mq/mq.h"
#include "tests/mocks/env/env_testing.h"

namespace dravik::service::mq::testing {

using dravik::testing::Env;
using dravik::testing::HostPort;
using dravik::testing::ScopedEnv;
using dravik::testing::UnusedPort;

// A socket listening on loopback port `at`, or on one that the system picks when `at` is 0,
// with `backlog`; the port is written to `port`; -1 when none could be made. A port given is
// bound with SO_REUSEADDR, so that one whose last connections wait in TIME-WAIT is taken.
inline int ListenLoopback(int backlog, int* port, int at = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (at != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(at));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A blocking connection to the loopback port `port` whose connect, sends and reads each wait
// `timeout` at most, so that a peer that never answers (or a full listen queue) fails a test
// instead of hanging it; -1 when refused. `flags` go to socket(), e.g. SOCK_NONBLOCK for a
// connect that is not waited for.
inline int ConnectLoopback(int port, std::chrono::seconds timeout = std::chrono::seconds(5), int flags = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  const timeval t{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);  // bounds a blocking connect() too
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && (flags & SOCK_NONBLOCK) == 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An MQTT broker on the loopback port `port`, without a login.
inline config::MQTT MQTTAt(int port) {
  config::MQTT m;
  m.Host = "127.0.0.1";
  m.Port = port;
  return m;
}

// DRAVIK_TEST_MQTT with DRAVIK_TEST_MQTT_USER and DRAVIK_TEST_MQTT_PASSWORD.
inline std::optional<config::MQTT> MQTTSettings() {
  const auto addr = Env("DRAVIK_TEST_MQTT");
  if (!addr) return std::nullopt;
  auto [host, port] = HostPort(*addr);
  return config::MQTT{.Host = host,
                      .Port = port,
                      .Username = Env("DRAVIK_TEST_MQTT_USER").value_or(""),
                      .Password = Env("DRAVIK_TEST_MQTT_PASSWORD").value_or("")};
}

// DRAVIK_TEST_AMQP with DRAVIK_TEST_AMQP_USER, _PASSWORD and _VHOST.
inline std::optional<config::RabbitMQ> RabbitSettings() {
  const auto addr = Env("DRAVIK_TEST_AMQP");
  if (!addr) return std::nullopt;
  auto [host, port] = HostPort(*addr);
  return config::RabbitMQ{.Host = host,
                          .Port = port,
                          .Username = Env("DRAVIK_TEST_AMQP_USER").value_or(""),
                          .Password = Env("DRAVIK_TEST_AMQP_PASSWORD").value_or(""),
                          .VHost = Env("DRAVIK_TEST_AMQP_VHOST").value_or(""),
                          .Exchange = "",
                          .Queue = ""};
}

// "dravik-test-<test>-<pid>": a name that no other test (or run) uses.
inline std::string Unique(const std::string& what = "") {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->name()) + (what.empty() ? "" : "-" + what);
  for (char& c : name)
    if (c == '/' || c == '.') c = '-';
  return "dravik-test-" + name + "-" + std::to_string(::getpid());
}

// One handler call.
struct Message {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

// Records handler calls; waits for them with a bound.
class Collector {
 public:
  Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts, const std::string& payload) {
      std::lock_guard lock(mu_);
      got_.push_back({topic, parts, payload});
      cv_.notify_all();
    };
  }
  // The messages whose payload is `payload`, once there are `n` (or after `within`).
  std::vector<Message> Wait(const std::string& payload, size_t n = 1,
                            std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    std::vector<Message> out;
    cv_.wait_for(lock, within, [&] {
      out.clear();
      for (const auto& m : got_)
        if (m.payload == payload) out.push_back(m);
      return out.size() >= n;
    });
    return out;
  }
  size_t Count(const std::string& payload) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& m : got_) n += m.payload == payload;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> got_;
};

// A loopback port where a TCP connect hangs, as it does towards a host that drops SYNs: its
// listener's backlog is full of connections of its own and nobody accepts. Release() makes
// room for the next connection (it is taken at its next retransmitted SYN, a second or a few
// later), Close() closes the listener (the next SYN is refused).
class HangingListener {
 public:
  HangingListener() {
    fd_ = ListenLoopback(0, &port_);
    if (fd_ < 0) return;
    // A backlog of 0 holds one connection; the others keep sending SYNs that are dropped.
    for (int i = 0; i < 3; ++i) fillers_.push_back(ConnectLoopback(port_, std::chrono::seconds(5), SOCK_NONBLOCK));
  }
  ~HangingListener() {
    Release();
    Close();
  }
  HangingListener(const HangingListener&) = delete;
  HangingListener& operator=(const HangingListener&) = delete;

  int port() const { return port_; }
  // Closes the connections of its own and empties the queue: the next SYN that comes is
  // someone else's, and it is taken.
  void Release() {
    for (const int c : fillers_) ::close(c);
    fillers_.clear();
    if (fd_ < 0) return;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      ::close(c);
    }
  }
  // The next connection after Release(), or -1 when none comes within `within`. The caller
  // closes it.
  int Accept(std::chrono::milliseconds within) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(within.count())) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// An HTTP proxy that takes no request: it accepts each connection on its loopback
// port, keeps what came on it within a second, and closes it. What a client sent here
// went to the proxy instead of straight to its server. On a given port it also stands for
// a server that is gone: each connection attempt fails, and is recorded.
class RefusingProxy {
 public:
  // On `port`, or on one the system picks; port() is 0 when it cannot listen.
  explicit RefusingProxy(int port = 0) {
    fd_ = ListenLoopback(16, &port_, port);
    thread_ = std::thread([this] { Run(); });
  }
  ~RefusingProxy() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  RefusingProxy(const RefusingProxy&) = delete;
  RefusingProxy& operator=(const RefusingProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What each connection sent, in the order they came.
  std::vector<std::string> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // When each connection was closed, in order.
  std::vector<std::chrono::steady_clock::time_point> Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void Run() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::string got;
      pollfd p{c, POLLIN, 0};
      char buf[512];
      if (::poll(&p, 1, 1000) > 0) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n > 0) got.assign(buf, static_cast<size_t>(n));
      }
      ::close(c);
      std::lock_guard lock(mu_);
      got_.push_back(got);
      closed_.push_back(std::chrono::steady_clock::now());
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> got_;
  std::vector<std::chrono::steady_clock::time_point> closed_;
  std::thread thread_;
};

}  // namespace dravik::service::mq::testing
