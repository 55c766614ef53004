// What the integration tests read of their environment: the servers that scripts/servers
// exported (DRAVIK_TEST_REDIS, DRAVIK_TEST_MQTT, ...), their "host:port" addresses and a
// loopback port that nothing listens on; and ScopedEnv, which sets a variable for a test.
// Env, HostPort and UnusedPort are stateless, for any thread that does not change the
// environment meanwhile. For tests only.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/mocks/env/env_testing.h is for tests only: link dravik_env_mocks"
#endif

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace dravik::testing {

// The variable's value; none when it is not set or empty.
inline std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// "host:port" split; the port 0 when it is missing.
inline std::pair<std::string, int> HostPort(const std::string& addr) {
  const size_t at = addr.rfind(':');
  if (at == std::string::npos) return {addr, 0};
  return {addr.substr(0, at), std::atoi(addr.c_str() + at + 1)};
}

// A loopback port that nothing listens on (0 when none could be found).
inline int UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    a.sin_port = 0;
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sets (or, given nothing, unsets) one environment variable for its lifetime, then puts
// back what was there. For a test's one thread while no other reads the environment.
// NOLINTBEGIN(concurrency-mt-unsafe): see above
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) before_ = v;
    Put(value);
  }
  ~ScopedEnv() { Put(before_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Put(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> before_;
};
// NOLINTEND(concurrency-mt-unsafe)

}  // namespace dravik::testing
