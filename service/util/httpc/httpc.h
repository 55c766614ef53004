// httpc: a small HTTP/1.1 client over TCP, or TLS through OpenSSL. One call
// is one exchange; connections stay open for the next exchange with the same
// server. Proxies and redirects are not followed: a 3xx reply is returned as
// it is. Safe for use by any number of threads at once; no connection is
// ever used by two exchanges at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/errors/errors.h"

namespace dravik::service::httpc {

using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;  // "http://…" or "https://…"
  // Sent in this order, after "Host" (and "User-Agent" when set in Options
  // and absent here). Names and values may hold no line breaks.
  Fields header{};
  std::optional<std::string> body{};  // sent with its "Content-Length"; none: no body
  std::optional<Clock::time_point> deadline{};  // for the whole exchange; none: no limit
};

struct Response {
  int status = 0;
  Fields header;  // in the order received, names as the server wrote them
  std::string body;
};

struct Options {
  // Rules "HOST:PORT:CONNECT-HOST:CONNECT-PORT": an exchange addressed to
  // HOST:PORT connects to the other address and keeps its URL and "Host".
  // An empty HOST or PORT matches any; an empty CONNECT part keeps the URL's.
  std::vector<std::string> connect_to{};
  std::string user_agent{};  // none when empty
  size_t max_idle = 32;    // idle connections kept, over all servers
  std::chrono::seconds idle_timeout{90};
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A reply of any status, or why there is none: "dial tcp 127.0.0.1:1:
  // connect: connection refused", "EOF", "context deadline exceeded
  // (Client.Timeout exceeded while awaiting headers)", "tls: …". A
  // connection kept from an earlier exchange that turns out closed before
  // any reply byte arrived is replaced by a new one once.
  Result<Response> Do(const Request& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravik::service::httpc
