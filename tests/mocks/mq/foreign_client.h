// Clients of a loopback port that another process holds, as a listener that tells this
// process's clients from other processes' sees them: one exchange (ForeignExchange), and a
// flood of connections kept open and replaced as they are closed (Flood). Each runs in a
// child process of its own, forked from the test. Tests only; call them from the test's
// thread.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/mocks/mq/foreign_client.h is for tests only: link dravik_mq_mocks"
#endif

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/mocks/mq/mq_testing.h"

namespace dravik::service::mq::testing {

namespace foreign_internal {

// Runs `body(ctl)` in a child process that keeps only its standard streams and `ctl`, one end
// of a socket pair; the child ends when `body` returns. The other end, or -1 when no child
// could be made; `pid` is the child's. `body` makes system calls only: the child of a process
// with threads must not allocate.
template <class Body>
int Fork(pid_t& pid, Body body) {
  std::array<int, 2> ends{-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) return -1;
  pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  if (pid == 0) {
    // The test's own sockets (a listener among them) must close when the test closes them.
    if (::dup2(ends[1], 3) != 3) ::_exit(2);
    ::close_range(4, ~0U, 0);
    body(3);
    ::_exit(0);
  }
  ::close(ends[1]);
  return ends[0];
}

// Everything on `fd` until the peer closes it, or `within` passes.
inline std::string ReadUntilClosed(int fd, std::chrono::milliseconds within) {
  std::string out;
  std::array<char, 512> buf{};
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return out;
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

}  // namespace foreign_internal

// What a client in another process read on a connection to the loopback port `port` after
// sending `sent`: `closed` when the peer closed it (or reset it) within `within`.
struct Exchange {
  bool closed = false;
  std::string reply;
  std::chrono::milliseconds took{0};  // from the connect to the close, or to `within`
};
inline std::optional<Exchange> ForeignExchange(int port, const std::string& sent,
                                               std::chrono::milliseconds within = std::chrono::seconds(5)) {
  pid_t pid = 0;
  const int ctl = foreign_internal::Fork(pid, [&](int out) {
    const auto started = std::chrono::steady_clock::now();
    const int fd = ConnectLoopback(port, std::chrono::seconds(5), SOCK_NONBLOCK);
    pollfd p{fd, POLLOUT, 0};
    if (fd < 0 || ::poll(&p, 1, static_cast<int>(within.count())) <= 0) return;
    (void)::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    // Read on the stack, as the child may not allocate.
    std::array<char, 4096> reply{};
    size_t got = 0;
    bool closed = false;
    for (;;) {
      const auto left =
          within - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      p = {fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd, reply.data() + got, reply.size() - got, 0);
      if (n <= 0) {
        closed = n == 0 || errno == ECONNRESET;
        break;
      }
      got += static_cast<size_t>(n);
      if (got == reply.size()) break;
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    const std::array<int64_t, 2> head{closed ? 1 : 0, took};
    (void)::send(out, head.data(), sizeof head, MSG_NOSIGNAL);
    (void)::send(out, reply.data(), got, MSG_NOSIGNAL);
  });
  if (ctl < 0) return std::nullopt;
  const std::string got = foreign_internal::ReadUntilClosed(ctl, within + std::chrono::seconds(5));
  ::close(ctl);
  ::waitpid(pid, nullptr, 0);
  std::array<int64_t, 2> head{};
  if (got.size() < sizeof head) return std::nullopt;
  got.copy(reinterpret_cast<char*>(head.data()), sizeof head);
  return Exchange{.closed = head[0] == 1, .reply = got.substr(sizeof head), .took = std::chrono::milliseconds(head[1])};
}

// `connections` connections to the loopback port `port` from other processes, each sending
// `sent` once it is made (nothing when empty) and replaced as soon as its peer closes it.
// They are spread over `processes` children, each spinning over its share, so that closed
// connections come back faster than one process's round over them takes, and a connect that
// a full queue holds up is made afresh after 20 ms rather than at the kernel's next SYN, a
// second later. A refused connection is tried again 10 ms later. Stops when destroyed or at
// Stop().
class Flood {
 public:
  struct Counts {
    int64_t opened = 0;    // connects started, the replacements among them
    int64_t closed = 0;    // connections that the peer closed or reset
    int64_t answered = 0;  // reads that brought bytes (an answer in one piece is one)
  };

  Flood(int port, const std::string& sent, size_t connections, size_t processes = 4)
      : fds_(connections / processes + 2), started_(fds_.size()) {  // the largest share and the control pair
    for (size_t i = 0; i < processes; ++i) {
      const size_t n = connections / processes + (i < connections % processes ? 1 : 0);
      Part part;
      part.ctl = foreign_internal::Fork(part.pid, [&](int ctl) { Run(port, sent, n, ctl); });
      parts_.push_back(part);
    }
  }
  ~Flood() { (void)Stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Whether every connection was under way (its connect made) within `within`.
  bool Ready(std::chrono::milliseconds within) const { return Signalled(within); }
  // Whether, after Ready(), the peer closed as many connections as the flood keeps within
  // `within`: each has been replaced once, on average.
  bool Churning(std::chrono::milliseconds within) const { return Signalled(within); }

  // Ends the flood, its connections closed; what it did, none when that could not be read.
  std::optional<Counts> Stop() {
    if (parts_.empty()) return std::nullopt;
    for (const Part& p : parts_)
      if (p.ctl >= 0) ::shutdown(p.ctl, SHUT_WR);
    Counts sum;
    bool all = true;
    for (const Part& p : parts_) {
      const std::string got =
          p.ctl < 0 ? std::string() : foreign_internal::ReadUntilClosed(p.ctl, std::chrono::seconds(10));
      if (p.ctl >= 0) ::close(p.ctl);
      // Behind any signals not waited for.
      Counts c;
      if (got.size() >= sizeof c && got.size() - sizeof c <= 2) {
        got.copy(reinterpret_cast<char*>(&c), sizeof c, got.size() - sizeof c);
        sum.opened += c.opened;
        sum.closed += c.closed;
        sum.answered += c.answered;
      } else {
        all = false;
        if (p.pid > 0) ::kill(p.pid, SIGKILL);
      }
      if (p.pid > 0) ::waitpid(p.pid, nullptr, 0);
    }
    parts_.clear();
    if (!all) return std::nullopt;
    return sum;
  }

 private:
  struct Part {
    pid_t pid = 0;
    int ctl = -1;
  };

  // Whether every child sent its next one-byte signal within `within`.
  bool Signalled(std::chrono::milliseconds within) const {
    const auto until = std::chrono::steady_clock::now() + within;
    for (const Part& part : parts_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{part.ctl, POLLIN, 0};
      char signal = 0;
      if (part.ctl < 0 || ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0 ||
          ::recv(part.ctl, &signal, 1, 0) != 1)
        return false;
    }
    return true;
  }

  // In the child, over `n` connections: `fds_` was made before the fork, so nothing here
  // allocates.
  void Run(int port, std::string_view sent, size_t n, int ctl) {
    Counts c;
    // Once a connect is refused the listener is gone, for now at least: one slot is tried
    // every 10 ms until a connect succeeds.
    bool paused = false;
    // A slot's events say its state: POLLOUT while its connect is under way, POLLIN once made.
    const auto open = [&](size_t i) {
      fds_[i] = {ConnectLoopback(port, std::chrono::seconds(5), SOCK_NONBLOCK), POLLOUT, 0};
      started_[i] = std::chrono::steady_clock::now();
      if (fds_[i].fd >= 0) ++c.opened;
      paused = paused || fds_[i].fd < 0;
    };
    const auto drop = [&](pollfd& p) {
      ::close(p.fd);
      p.fd = -1;
    };
    for (size_t i = 0; i < n; ++i) open(i);
    fds_[n] = {ctl, POLLIN, 0};
    const char signal = 's';
    (void)::send(ctl, &signal, 1, MSG_NOSIGNAL);  // ready
    std::array<char, 512> buf{};
    for (;;) {
      if (paused && ::poll(&fds_[n], 1, 10) != 0) break;
      for (size_t i = 0; i < n; ++i) {
        if (fds_[i].fd >= 0) continue;
        const bool was_paused = paused;
        open(i);
        if (paused || was_paused) break;
      }
      if (::poll(fds_.data(), n + 1, 0) < 0 && errno != EINTR) break;
      if (fds_[n].revents != 0) break;  // the test stops the flood
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < n; ++i) {
        pollfd& p = fds_[i];
        if (p.fd >= 0 && p.revents == 0 && p.events == POLLOUT && now - started_[i] > std::chrono::milliseconds(20))
          drop(p);
        if (p.fd < 0 || p.revents == 0) continue;
        if (p.events == POLLOUT) {
          int error = 0;
          socklen_t len = sizeof error;
          if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
            drop(p);
            paused = true;
            continue;
          }
          paused = false;
          p.events = POLLIN;
          if (!sent.empty()) (void)::send(p.fd, sent.data(), sent.size(), MSG_NOSIGNAL);
          continue;
        }
        const ssize_t got = ::recv(p.fd, buf.data(), buf.size(), 0);
        if (got > 0) {
          ++c.answered;
          continue;
        }
        if (got < 0 && errno == EAGAIN) continue;
        if (++c.closed == static_cast<int64_t>(n)) (void)::send(ctl, &signal, 1, MSG_NOSIGNAL);  // churning
        drop(p);
      }
    }
    for (size_t i = 0; i < n; ++i)
      if (fds_[i].fd >= 0) ::close(fds_[i].fd);
    (void)::send(ctl, &c, sizeof c, MSG_NOSIGNAL);
  }

  std::vector<pollfd> fds_;  // in each child, its connections and then its end of the control pair
  std::vector<std::chrono::steady_clock::time_point> started_;  // when each connect began
  std::vector<Part> parts_;
};

}  // namespace dravik::service::mq::testing
