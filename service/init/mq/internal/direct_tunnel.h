// DirectTunnel: how the MQTT connection reaches its broker directly when the environment
// names an HTTP proxy. paho C 1.3 sends every tcp:// connection through "http_proxy" when
// that variable is set (even empty), reads no "no_proxy", and asks the environment whenever
// its proxy option is null, which is what paho.mqtt.cpp makes of an empty one: there is no
// "no proxy" setting. So paho is given this loopback listener as its proxy; the tunnel
// answers paho's CONNECT itself and joins the connection to the broker, dialled directly.
//
// The listener is reachable by every local process, so it serves this process's own client
// alone. A connection whose other end no socket of this process holds is answered 407 and
// closed at once, unread: a local flood costs one accept per connection and never pushes
// the service's client out or keeps its request unread. A client of this process must still
// send a CONNECT with the credential in url() (paho sends it as Proxy-Authorization) within
// a deadline, or it gets a 407, or is closed at the deadline; such clients are read at once,
// between accepts, so none of them delays the right one. The first authenticated CONNECT is
// the only one joined: the listener closes then (paho dials its proxy once per connection,
// and a lost MQTT connection ends the process).
//
// Owned by the MQTT client's holder, which starts and destroys it; one thread of its own does
// all the work. url() may be read from any thread.
#pragma once

#include <chrono>
#include <cstddef>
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
  struct Options {
    // A client of this process must send its whole request head within this; paho sends
    // its own at once.
    std::chrono::milliseconds head_deadline{3000};
    // How long the answer to paho's CONNECT waits for the broker's dial. A dial that fails
    // meanwhile is answered 502, which paho reports as it reports a broker that refuses it
    // directly ("TCP/TLS connect failure"); after it the answer is 200, so that paho's own
    // connect time-out keeps running (it gives up on a silent proxy after 10 s).
    std::chrono::milliseconds answer_hold{5000};
    // Clients of this process read at once; when one more comes, the one waiting longest is
    // dropped. Other processes' clients are never kept.
    size_t max_pending = 64;
  };

  // Listens on 127.0.0.1, on a port the system picks, with a credential of its own made
  // afresh from the system's random source.
  static Result<std::unique_ptr<DirectTunnel>> Start(std::string host, int64_t port);
  static Result<std::unique_ptr<DirectTunnel>> Start(std::string host, int64_t port, const Options& o);
  // Closes the listener and every connection in hand (both sides), then ends the thread.
  ~DirectTunnel();
  DirectTunnel(const DirectTunnel&) = delete;
  DirectTunnel& operator=(const DirectTunnel&) = delete;

  // "http://<user>:<secret>@127.0.0.1:<port>": the proxy to hand to paho, and to nothing
  // else. The credential is letters and digits only, which paho's reading of a proxy URL
  // (%XX decoded, split at the first '@') leaves as it is. It is no setting: never log it.
  const std::string& url() const { return url_; }

 private:
  DirectTunnel(fd::UniqueFd listener, fd::UniqueFd wake, std::string url, std::string authorization, std::string host,
               int64_t port, const Options& o);
  void Run();
  // Reads request heads until one carries the credential; false when the tunnel stops.
  bool Authenticate(fd::UniqueFd& client, std::string& head);
  void Serve(int client, std::string_view behind_head) const;

  fd::UniqueFd listener_;    // the thread's alone once it runs; closed by it after the join
  const fd::UniqueFd wake_;  // an eventfd, written by the destructor
  const std::string url_;
  const std::string authorization_;  // "Basic <base64 of user:secret>"
  const std::string host_;
  const int64_t port_;
  const Options options_;
  std::thread thread_;
};

}  // namespace dravik::service::mq::internal
