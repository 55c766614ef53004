// Test helpers of mq: the brokers that scripts/servers starts (read from the
// environment, so a test skips when its broker is not configured), names of a
// test's own, a collector of handler calls and a proxy that refuses. Tests only;
// the collector and the proxy are thread-safe, everything else is called from the
// test's thread.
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

// An HTTP proxy that takes no request: it accepts each connection on its loopback
// port, keeps what came on it within a second, and closes it. What a client sent here
// went to the proxy instead of straight to its server.
class RefusingProxy {
 public:
  RefusingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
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
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> got_;
  std::thread thread_;
};

}  // namespace dravik::service::mq::testing
