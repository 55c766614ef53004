// http::Client: the one HTTP layer of the process, over libcurl, for every caller (the platform
// API client and the engine client's OAuth token request). curl is set up once; http and https
// only; TLS 1.2 or later with the peer's certificate and name checked against the system's roots
// or those that SSL_CERT_FILE / SSL_CERT_DIR name; one time-out over the whole exchange; kept
// connections; bounds on everything a reply can make grow. A Client owns its idle curl handles,
// and with them their open connections. Safe for use by any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/errors/errors.h"

namespace dravik::service::http {

// The largest reply body taken in by default (after any content coding is undone): 64 MiB.
inline constexpr size_t kMaxBody = size_t{64} << 20;
// The most bytes of header fields a reply may carry, its interim responses and its chunked
// trailers included: 256 KiB, below curl's own 300 KiB cap on the header block so that one
// count (and one error text) covers both. One field line may take at most 100 KiB (curl's
// CURL_MAX_HTTP_HEADER). A proxy's CONNECT reply is bounded by curl alone: a line of it over
// 16 KiB fails the request with "CONNECT response too large".
inline constexpr size_t kMaxHeaderBytes = size_t{256} << 10;
// The most a request's URL and header fields may take together: curl builds a request head in a
// buffer of at most 1 MiB (and fails with "Out of memory" beyond it); this leaves 4 KiB for the
// lines curl adds itself (Host, User-Agent, Accept-Encoding, Content-Length).
inline constexpr size_t kMaxRequestHead = (size_t{1} << 20) - (size_t{4} << 10);

struct Request {
  std::string_view method = "GET";
  std::string_view url;
  // Sent as given, in this order; a name that is not an HTTP token, or a value with a control
  // byte, fails the request before anything is sent. Content-Length, Transfer-Encoding and
  // Trailer are the transfer's own and are dropped; an empty value is sent empty. curl adds no
  // Accept or Content-Type of its own. Accept-Encoding, when given, replaces the default list.
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::optional<std::string_view> body = {};  // none: no body (POST, PUT and PATCH send an empty one)
  std::chrono::nanoseconds timeout{0};        // the whole exchange; 0 or less: no limit
  size_t max_body = kMaxBody;                 // a longer (decoded) body fails the request
};

struct Reply {
  int status = 0;
  // The status and header fields (by canonical name, see CanonicalHeaderKey) of the origin
  // server's final response: never a proxy's CONNECT reply, an interim (1xx) response or
  // trailers (those are counted against kMaxHeaderBytes but not kept).
  std::map<std::string, std::vector<std::string>> header = {};
  std::string body = {};  // gzip, deflate, br and zstd codings undone
};

struct Options {
  // Rules "HOST:PORT:CONNECT-HOST:CONNECT-PORT" (as curl's --connect-to): a request addressed
  // to HOST:PORT connects to the other address and keeps its URL and Host header.
  std::vector<std::string> connect_to = {};
  std::string user_agent = {};  // empty: no User-Agent header
};

// Whatever a server sends, an exchange ends within its time-out, holds at most `max_body` bytes
// of body and kMaxHeaderBytes of header fields, and fails at once on a 101 reply (nothing here
// asks to switch protocols). Redirects are not followed (a 3xx reply is returned as it is). The
// environment's proxy variables apply as libcurl reads them (http_proxy, HTTPS_PROXY, NO_PROXY,
// in either case but http_proxy): https goes through a CONNECT tunnel, kept like any
// connection; Basic credentials come from the proxy URL; a proxy that refuses the tunnel fails
// the request. curl itself sends a request again on a fresh connection when a kept one turns
// out closed before any byte of the reply.
class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange. The error text says what failed, without the method or the URL.
  Result<Reply> Do(const Request& request) const;

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// Each word between dashes capitalised, the rest lower case ("x-request-project" →
// "X-Request-Project"); a name holding a byte that no header name may hold is left as it is.
std::string CanonicalHeaderKey(std::string_view name);

// `url` as it is when at most `limit` bytes long, else its first bytes (on a UTF-8 boundary)
// followed by "…(N bytes)": error texts name a URL without burying their cause behind it.
std::string ShortURL(std::string_view url, size_t limit = 512);

}  // namespace dravik::service::http
