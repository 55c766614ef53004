// ConnectProxy: an HTTP proxy on 127.0.0.1 for tests of HTTP clients. It opens CONNECT tunnels
// to 127.0.0.1 (and nowhere else), forwards plain-http requests given in absolute form, can ask
// for Basic credentials, and records what it got. It owns its threads and joins them when
// destroyed, ending the tunnels and connections still open; its methods are safe from any
// thread. For tests only.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/mocks/http/connect_proxy.h is for tests only: link dravik_http_mocks"
#endif

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "service/util/sync/mutex.h"
#include "tests/mocks/http/raw_server.h"

namespace dravik::service::http::testing {

struct ConnectProxyOptions {
  // Header lines added to the reply to a CONNECT ("Via: 1.1 test"), each without its CRLF.
  std::vector<std::string> connect_lines = {};
  bool http10 = false;  // replies "HTTP/1.0 200 Connection established" (else HTTP/1.1)
  // "user:password": every request must carry it as Basic Proxy-Authorization, else gets a 407
  // with "Proxy-Authenticate: Basic". Empty: no credentials asked for.
  std::string credentials = {};
  bool close_after_407 = false;  // closes the connection after a 407 (else waits for the next request)
};

class ConnectProxy {
 public:
  explicit ConnectProxy(ConnectProxyOptions options = {});
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return server_->port(); }
  // "http://127.0.0.1:<port>", with "user:password@" when `userinfo` is given.
  std::string Url(const std::string& userinfo = "") const;

  int connections() const { return server_->connections(); }  // client connections accepted
  int tunnels() const { return tunnels_; }                    // CONNECTs answered with 200
  int forwarded() const { return forwarded_; }                // plain-http requests forwarded
  int refused() const { return refused_; }                    // requests answered with 407
  // Every request head (and plain-http body) the proxy read, in the order it read them.
  std::vector<std::string> Requests() const { return server_->Requests(); }

 private:
  void Serve(RawServer& s, int fd);
  bool Track(int fd) DRAVIK_EXCLUDES(mu_);
  void Untrack(int fd) DRAVIK_EXCLUDES(mu_);

  const ConnectProxyOptions options_;
  std::atomic<int> tunnels_{0}, forwarded_{0}, refused_{0};
  sync::Mutex mu_;
  bool stopping_ DRAVIK_GUARDED_BY(mu_) = false;
  std::set<int> open_ DRAVIK_GUARDED_BY(mu_);  // client sockets being served: shut down when stopping
  std::unique_ptr<RawServer> server_;
};

}  // namespace dravik::service::http::testing
