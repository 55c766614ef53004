// PlatformStandIn: the platform's HTTP services for end-to-end runs and demos, on 127.0.0.1
// over http or https: canned JSON replies by path, a bearer-token check, and a record of every
// request.
// It owns its server thread; every method is safe from any thread.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/stand_ins/platform/platform.h is for tests only: link dravik_platform_stand_in"
#endif

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/errors/errors.h"

namespace httplib {
class Server;
}

namespace dravik::stand_ins::platform {

using service::Result;

// The paths that the statistics node calls.
inline constexpr const char* kWarningPath = "/warning/warning";    // alarm records (GET, ?archive=&query=)
inline constexpr const char* kNodePath = "/core/node";             // asset list (GET, ?query=)
inline constexpr const char* kDataQueryPath = "/core/data/query";  // history computations (POST, JSON body)
inline constexpr const char* kExtPrefix = "/ext/ext/";             // worksheet records: + name (GET, ?query=)

struct Reply {
  int status = 200;
  std::string body;                    // JSON text, or any bytes for a broken reply
  std::chrono::milliseconds delay{0};  // waited before the reply is sent
  // Sends the status line and headers of a chunked reply, then closes the connection
  // without the body, as a server that goes away in the middle of a reply.
  bool close_connection = false;
};

struct Request {
  std::string method;
  std::string path;                           // decoded, without the query
  std::map<std::string, std::string> params;  // decoded query parameters
  std::string body;
  std::string authorization;  // the "Authorization" header
  std::string project;        // the "X-Request-Project" header
};

struct Options {
  int port = 0;                     // 0: a free port
  std::string token = "e2e-token";  // every request must carry "Authorization: Bearer <token>"
  // Called with each request and its reply status, on the server's thread; may be empty.
  std::function<void(const Request&, int status)> observer;
  // PEM certificate and key files: serves https with them. Empty: plain http.
  std::string cert_file = {}, key_file = {};
};

class PlatformStandIn {
 public:
  // Starts with these replies: 7 alarm records, 2 assets ("asset-1", "asset-2"), one history
  // result and 3 records of any worksheet.
  static Result<std::unique_ptr<PlatformStandIn>> Start(Options options);
  ~PlatformStandIn();
  PlatformStandIn(const PlatformStandIn&) = delete;
  PlatformStandIn& operator=(const PlatformStandIn&) = delete;

  int port() const { return port_; }
  std::string host() const;  // 127.0.0.1:<port>, the value of API.Host
  const std::string& token() const { return options_.token; }

  // The reply to every request for `path` (kExtPrefix alone: every worksheet).
  void SetReply(const std::string& path, Reply reply);
  std::vector<Request> Requests() const;
  // Requests refused for a missing or wrong token.
  int Refused() const;

 private:
  explicit PlatformStandIn(Options options);
  Reply Serve(const Request& in);

  const Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
  int refused_ = 0;
};

}  // namespace dravik::stand_ins::platform
