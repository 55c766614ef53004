/*
 * Runs a server as a child process and follows its loopback port: Start makes a new Child each run
 * and polls until the port accepts connections, while Stop and Kill end the child and then poll
 * until the port refuses them.
 */
#include "tests/e2e/own_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>

namespace dravik::e2e {

using namespace std::chrono_literals;

// Each probe opens and closes its own socket, so a true result leaves no connection behind.
bool TcpOpen(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

service::Result<void> OwnServer::Start() {
  child_ =
      std::make_unique<Child>(argv_, dir_, name_ + "-" + std::to_string(++runs_), std::map<std::string, std::string>{});
  if (!child_->started()) return service::errors::Errorf("%s did not start", name_);
  if (!Eventually([&] { return TcpOpen("127.0.0.1", port_); }, 10s))
    return service::errors::Errorf("%s does not listen on %d: %s", name_, port_, child_->Stderr());
  return {};
}

void OwnServer::Stop() {
  if (!child_) return;
  child_->Signal(SIGCONT);  // a paused process would not take its SIGTERM
  child_->Signal(SIGTERM);
  (void)child_->Wait(5s);
  child_.reset();  // kills it when it still runs
  // Waiting for the port to close keeps a following Start from taking the old process's listener
  // as the new one's.
  WaitClosed();
}

void OwnServer::Kill() {
  child_.reset();
  WaitClosed();
}

void OwnServer::Pause() const {
  if (child_) child_->Signal(SIGSTOP);
}

void OwnServer::Resume() const {
  if (child_) child_->Signal(SIGCONT);
}

void OwnServer::WaitClosed() const {
  (void)Eventually([&] { return !TcpOpen("127.0.0.1", port_); }, 5s);
}

}  // namespace dravik::e2e
