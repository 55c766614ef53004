/*
 * Turns a platform request into one exchange on the HTTP client: Data::Encode picks the body
 * bytes, Fields canonicalises header names and fills in Accept, the client sends, and Do wraps a
 * failure as <Method> "<url>": <cause> and decodes a JSON success reply into the caller's Value.
 * Nothing is kept between calls besides the client itself.
 */
#include "service/api/transport.h"

#include <map>
#include <optional>
#include <utility>

#include "service/util/sprintf/sprintf.h"
#include "service/util/strings/strings.h"

namespace dravik::service::api {

namespace {
constexpr std::string_view kUnsupportedBody = "unsupported body kind: %s";
}  // namespace

Result<std::optional<std::string>> Data::Encode() const {
  // Bytes are sent as they are; data holding neither bytes nor a Value has no body.
  if (const auto* bytes = std::get_if<std::string>(&v_)) return std::optional<std::string>(*bytes);
  const auto* v = std::get_if<Value>(&v_);
  if (v == nullptr) return std::optional<std::string>();
  switch (v->kind()) {
    case Value::Kind::kNull: return std::optional<std::string>();
    case Value::Kind::kString: return std::optional<std::string>(*v->GetString());
    // Objects, arrays and times go through json::Marshal and its failure, such as a NaN, is
    // returned; any other kind, numbers and booleans among them, is refused.
    case Value::Kind::kObject:
    case Value::Kind::kArray:
    case Value::Kind::kTime: {
      auto text = json::Marshal(*v);
      if (!text) return text.error();
      return std::optional<std::string>(std::move(*text));
    }
    default: return errors::Errorf(kUnsupportedBody, Value::KindName(v->kind()));
  }
}

std::string Response::Get(std::string_view name) const {
  auto it = Header.find(std::string(name));
  // The first value stored under exactly this key, or empty when the name is absent or has no
  // values.
  return it == Header.end() || it->second.empty() ? std::string() : it->second.front();
}

namespace {

constexpr std::string_view kUserAgent = "dravik-api-client";

// The operation word of a transport error: "Get", "Post", ...
std::string OpWord(std::string_view method) {
  if (method.empty()) return {};
  // The first byte is kept as given and the rest lowered: "PATCH" becomes "Patch".
  return method.front() + strings::ToLowerASCII(method.substr(1));
}

Error TransportError(std::string_view method, const std::string& url, std::string_view detail) {
  return errors::Plain(Sprintf("%s %q: %s", OpWord(method), http::ShortURL(url), detail));
}

// The fields to send: names canonical, and "Accept" taken from a JSON "Content-Type" when absent
// or blank.
std::vector<std::pair<std::string, std::string>> Fields(const Headers& headers) {
  std::map<std::string, std::string> canonical;
  // Names that are equal once canonicalised collapse into one field, the later one winning; the
  // map also sends the fields sorted by name.
  for (const auto& [name, value] : headers) canonical[http::CanonicalHeaderKey(name)] = value;
  auto accept = canonical.find("Accept");
  auto content_type = canonical.find("Content-Type");
  // A whitespace-only Accept counts as absent: with "content-type: application/json" given, Accept
  // becomes "application/json".
  if ((accept == canonical.end() || strings::TrimSpace(accept->second).empty()) && content_type != canonical.end() &&
      IsJSONType(content_type->second))
    canonical["Accept"] = content_type->second;
  return {canonical.begin(), canonical.end()};
}

}  // namespace

Transport::Transport(const std::vector<std::string>& connect_to)
    : http_({.connect_to = connect_to, .user_agent = std::string(kUserAgent)}) {}

ReplyResult Transport::Do(std::string_view method, const std::string& url, const Headers& headers, const Data* data,
                          Value* result, std::chrono::nanoseconds timeout) const {
  std::optional<std::string> body;
  if (data != nullptr) {
    auto encoded = data->Encode();
    // An encoding failure returns before anything is sent.
    if (!encoded) return encoded.error();
    body = std::move(*encoded);
  }
  // The view passed as body points into `body`, which outlives this call.
  auto got = http_.Do({.method = method,
                       .url = url,
                       .headers = Fields(headers),
                       .body = body ? std::optional<std::string_view>(*body) : std::nullopt,
                       .timeout = timeout});
  if (!got) return TransportError(method, url, got.error().Text());
  Response reply{.StatusCode = got->status, .Header = std::move(got->header), .Body = std::move(got->body)};
  // A 204, a status outside 2xx or a non-JSON Content-Type leaves `result` untouched.
  if (result != nullptr && reply.StatusCode >= 200 && reply.StatusCode <= 299 && reply.StatusCode != 204 &&
      IsJSONType(reply.Get("Content-Type"))) {
    auto decoded = json::Parse(reply.Body);
    // On a decode failure `result` is not written and the reply still comes back with the error.
    if (!decoded) return ReplyResult(std::move(reply), decoded.error());
    *result = std::move(*decoded);
  }
  return ReplyResult(std::move(reply));
}

bool IsJSONType(std::string_view content_type) {
  const std::string ct = strings::ToLowerASCII(content_type);
  auto ends_here = [&](size_t pos) { return pos == ct.size() || ct[pos] == ';'; };
  for (std::string_view prefix : {"application/", "text/"}) {
    // Every occurrence of each prefix is tried, not only one at the start: for
    // "application/vnd.api+json;v=1" the rest is "vnd.api+json;v=1", "+json" sits at 7, and sub+12
    // holds ";", so it matches.
    for (size_t at = ct.find(prefix); at != std::string::npos; at = ct.find(prefix, at + 1)) {
      size_t sub = at + prefix.size();
      std::string_view rest = std::string_view(ct).substr(sub);
      if (rest.starts_with("json-")) return true;  // json-anything up to the end
      if (rest.starts_with("json") && ends_here(sub + 4)) return true;
      for (size_t plus = rest.find("+json"); plus != std::string_view::npos; plus = rest.find("+json", plus + 1))
        if (ends_here(sub + plus + 5)) return true;
    }
  }
  return false;
}

}  // namespace dravik::service::api
