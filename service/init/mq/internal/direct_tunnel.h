// DirectTunnel: how the MQTT connection reaches its broker directly when the environment
// names an HTTP proxy. paho C 1.3 sends every tcp:// connection through "http_proxy" when
// that variable is set (even empty), reads no "no_proxy", and asks the environment whenever
// its proxy option is null, which is what paho.mqtt.cpp makes of an empty one: there is no
// "no proxy" setting. So paho is given this loopback listener as its proxy; the tunnel
// answers paho's CONNECT itself and joins the connection to the broker, dialled directly.
// Owned by the MQTT client's holder, which starts and destroys it; one thread of its own
// serves one connection at a time (paho holds one, and dials again only after losing it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "service/errors/errors.h"
#include "service/util/fd/unique_fd.h"

namespace dravik::service::mq::internal {

// Whether paho would take a proxy from the environment for a tcp:// broker.
bool PahoTakesEnvironmentProxy();

class DirectTunnel {
 public:
  // Listens on 127.0.0.1, on a port the system picks; each connection accepted there is
  // joined to `host`:`port` once its CONNECT request has come.
  static Result<std::unique_ptr<DirectTunnel>> Start(std::string host, int64_t port);
  // Closes the listener and the connection in hand (both of its sides), then ends the thread.
  ~DirectTunnel();
  DirectTunnel(const DirectTunnel&) = delete;
  DirectTunnel& operator=(const DirectTunnel&) = delete;

  // "http://127.0.0.1:<port>": the proxy to hand to paho.
  const std::string& url() const { return url_; }

 private:
  DirectTunnel(fd::UniqueFd listener, fd::UniqueFd wake, int listen_port, std::string host, int64_t port);
  void Run() const;
  void Serve(int client) const;

  const fd::UniqueFd listener_;
  const fd::UniqueFd wake_;  // an eventfd, written by the destructor
  const std::string host_;
  const std::string port_;  // as getaddrinfo takes it
  const std::string url_;
  std::thread thread_;
};

}  // namespace dravik::service::mq::internal
