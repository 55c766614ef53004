// OwnServer: a server that a test or benchmark runs as a child process on a loopback port of its
// own, and ends, kills, pauses or starts again; TcpOpen, whether a loopback port takes
// connections. The thread that made an OwnServer owns it; its destructor kills the process.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/e2e/own_server.h is for tests only: link dravik_e2e_support"
#endif

#include <memory>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "tests/e2e/child.h"

namespace dravik::e2e {

bool TcpOpen(const std::string& host, int port);

class OwnServer {
 public:
  // `argv` runs the server on 127.0.0.1:`port`; its output goes to files in `dir`, one pair a run.
  OwnServer(std::string name, std::vector<std::string> argv, std::string dir, int port)
      : name_(std::move(name)), argv_(std::move(argv)), dir_(std::move(dir)), port_(port) {}

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Starts it and waits up to 10 s for it to listen; the error says why it does not.
  service::Result<void> Start();
  // Ends it (SIGTERM, SIGKILL after 5 s) and waits up to 5 s for its port to close.
  void Stop();
  // Ends it at once, as a crash does: the kernel resets its connections.
  void Kill();
  // SIGSTOP and SIGCONT: a server that hangs, its port open, and then answers again.
  void Pause() const;
  void Resume() const;

 private:
  void WaitClosed() const;

  std::string name_;
  std::vector<std::string> argv_;
  std::string dir_;
  int port_;
  int runs_ = 0;
  std::unique_ptr<Child> child_;
};

}  // namespace dravik::e2e
