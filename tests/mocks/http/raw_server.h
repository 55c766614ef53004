// Servers for tests of HTTP clients, on 127.0.0.1: RawServer runs a script of raw socket
// writes on each connection (for framings and replies no real server would send), and TlsServer
// serves one path over TLS with a certificate made by MakeCertificate. Each owns its threads
// and stops them when destroyed; their methods are safe from any thread. For tests only.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/mocks/http/raw_server.h is for tests only: link dravik_http_mocks"
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace dravik::service::http::testing {

// Accepts connections on 127.0.0.1 and runs `script` on each, one thread per connection.
class RawServer {
 public:
  using Script = std::function<void(RawServer&, int fd)>;
  explicit RawServer(Script script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const;
  int connections() const { return connections_; }
  // Every request read so far, head and body.
  std::vector<std::string> Requests() const;

  // One request from `fd` (its head and a body of its Content-Length); empty once the client
  // has closed. `pending` keeps what was read past it.
  std::string ReadRequest(int fd, std::string& pending);
  // Writes all of `text`, or stops when the client has gone; false then.
  static bool Write(int fd, std::string_view text);

 private:
  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread accept_;
  mutable std::mutex mu_;
  std::vector<std::thread> handlers_;
  std::vector<std::string> requests_;
};

// Serves every request on a connection with `reply`, until the client closes.
RawServer::Script Replies(std::string reply);
// Serves one request with `reply`, then closes.
RawServer::Script OneReply(std::string reply);
// Writes `head`, then `piece` again and again, `gap` apart, until the client goes away or
// `total` bytes of pieces are out (0: no end).
RawServer::Script Streams(std::string head, std::string piece, size_t total = 0,
                          std::chrono::milliseconds gap = std::chrono::milliseconds(0));

// A self-signed certificate for the subject alternative name `san` ("IP:127.0.0.1") with its
// key, as PEM files `name`.crt and `name`.key in `dir`: {certificate path, key path}.
std::pair<std::string, std::string> MakeCertificate(const std::string& dir, const std::string& name, const char* san);

// A temporary folder of certificates for 127.0.0.1 (MakeCertificate), removed with it; Trust()
// makes one of them the process's trust store (SSL_CERT_FILE) until then. Made and destroyed
// while no other thread reads the environment, as in a suite's set-up and tear-down.
class CertificateDir {
 public:
  CertificateDir();
  ~CertificateDir();
  CertificateDir(const CertificateDir&) = delete;
  CertificateDir& operator=(const CertificateDir&) = delete;

  const std::string& path() const { return path_; }
  std::pair<std::string, std::string> Make(const std::string& name) const;
  void Trust(const std::pair<std::string, std::string>& certificate);

 private:
  std::string path_;
  bool trusted_ = false;
};

// An HTTPS server on 127.0.0.1 that answers POST and GET of `path` with `status` and `body` as
// `content_type`.
class TlsServer {
 public:
  TlsServer(const std::pair<std::string, std::string>& cert, const std::string& path, std::string body,
            std::string content_type, int status = 200);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const;

 private:
  std::unique_ptr<httplib::SSLServer> https_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace dravik::service::http::testing
