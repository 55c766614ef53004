// http::Transport: one HTTP exchange over libcurl, with the behaviour the platform sees of it.
// A Transport owns its idle curl handles, and with them their open connections, for the next
// request. Safe for use by any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/client.h"

namespace dravik::service::api::http {

// The largest reply body taken in: 64 MiB. A longer one fails its request.
inline constexpr size_t kMaxReplyBody = size_t{64} << 20;

// Each word between dashes capitalised, the rest lower case ("x-request-project" →
// "X-Request-Project"); a name holding a byte that no header name may hold is left as it is.
std::string CanonicalHeaderKey(std::string_view name);

// Whether a Content-Type names JSON: application/ or text/ followed by json, something+json or
// json-something, then ";" or the end; letter case ignored.
bool IsJSONType(std::string_view content_type);

// Header names go out in canonical form; "Accept" takes a JSON "Content-Type" when absent; one
// attempt, no retries (curl itself sends a request again on a fresh connection when a kept one
// turns out closed before any reply byte); redirects are not followed (a 3xx reply is returned
// as it is); http and https only; TLS 1.2 or later with the peer's certificate and name checked;
// the environment's proxy settings apply as for any curl program.
class Transport {
 public:
  // `connect_to`: rules as Options::connect_to.
  explicit Transport(const std::vector<std::string>& connect_to);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `method` to `url` with `headers` (names canonicalised) and the body `data` (null: none),
  // within `timeout` for the whole exchange (0 or less: no limit). A JSON reply with a status from
  // 200 to 299 but 204 is decoded into `result` when it is not null. A transport failure (a body
  // above kMaxReplyBody included) gives no reply; a body that does not decode gives the reply and
  // the decoder's error.
  ReplyResult Do(std::string_view method, const std::string& url, const Headers& headers, const Data* data,
                 Value* result, std::chrono::nanoseconds timeout) const;

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace dravik::service::api::http
