// api::Transport: one exchange with the platform over the process's HTTP layer
// (service/util/http), with the behaviour the platform sees of it: header names in canonical
// form, "Accept" from a JSON "Content-Type", bodies as bytes, text or JSON, JSON replies
// decoded. A Transport owns its HTTP client, and with it its kept connections. Safe for use by
// any number of threads at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/client.h"
#include "service/util/http/http.h"

namespace dravik::service::api {

// Whether a Content-Type names JSON: application/ or text/ followed by json, something+json or
// json-something, then ";" or the end; letter case ignored.
bool IsJSONType(std::string_view content_type);

class Transport {
 public:
  // `connect_to`: rules as Options::connect_to.
  explicit Transport(const std::vector<std::string>& connect_to);

  // Sends `method` to `url` with `headers` (names canonicalised) and the body `data` (null: none),
  // within `timeout` for the whole exchange (0 or less: no limit). A JSON reply with a status from
  // 200 to 299 but 204 is decoded into `result` when it is not null. A transport failure gives no
  // reply and the error `<Method> "<url>": <cause>`, the URL shortened when long
  // (http::ShortURL); a body that does not decode gives the reply and the decoder's error.
  ReplyResult Do(std::string_view method, const std::string& url, const Headers& headers, const Data* data,
                 Value* result, std::chrono::nanoseconds timeout) const;

 private:
  http::Client http_;
};

}  // namespace dravik::service::api
