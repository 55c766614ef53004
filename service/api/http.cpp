#include "service/api/http.h"

#include <map>
#include <optional>
#include <utility>

#include "service/util/sprintf/sprintf.h"

namespace dravik::service::api {

namespace {
constexpr std::string_view kUnsupportedBody = "unsupported body kind: %s";
}  // namespace

Result<std::optional<std::string>> Data::Encode() const {
  if (const auto* bytes = std::get_if<std::string>(&v_)) return std::optional<std::string>(*bytes);
  const auto* v = std::get_if<Value>(&v_);
  if (v == nullptr) return std::optional<std::string>();
  switch (v->kind()) {
    case Value::Kind::kNull:
      return std::optional<std::string>();
    case Value::Kind::kString:
      return std::optional<std::string>(*v->GetString());
    case Value::Kind::kObject:
    case Value::Kind::kArray:
    case Value::Kind::kTime: {
      auto text = json::Marshal(*v);
      if (!text) return text.error();
      return std::optional<std::string>(std::move(*text));
    }
    default:
      return errors::Errorf(kUnsupportedBody, Value::KindName(v->kind()));
  }
}

std::string Response::Get(std::string_view name) const {
  auto it = Header.find(std::string(name));
  return it == Header.end() || it->second.empty() ? std::string() : it->second.front();
}

namespace http {
namespace {

constexpr std::string_view kUserAgent = "dravik-api-client";
constexpr std::string_view kInvalidHeaderName = "invalid header field name %q";
constexpr std::string_view kInvalidHeaderValue = "invalid header field value for key %s";

bool IsTokenByte(unsigned char c) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && kMarks.find(static_cast<char>(c)) != std::string_view::npos);
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!IsTokenByte(c)) return false;
  return true;
}

// Control bytes other than the tab would end the header line early.
bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value)
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The operation word of a transport error: "Get", "Post", ...
std::string OpWord(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i)
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  return op;
}

Error TransportError(std::string_view method, const std::string& url, std::string_view detail) {
  return errors::Plain(Sprintf("%s %q: %s", OpWord(method), url, detail));
}

// The header fields to send; an error for a name or value that HTTP cannot carry.
Result<httpc::Fields> HeaderFields(const Headers& headers) {
  std::map<std::string, std::string> canonical;
  for (const auto& [name, value] : headers) {
    if (!ValidHeaderName(name)) return errors::Errorf(kInvalidHeaderName, name);
    if (!ValidHeaderValue(value)) return errors::Errorf(kInvalidHeaderValue, name);
    canonical[CanonicalHeaderKey(name)] = value;
  }
  // The exchange itself decides these.
  for (const char* name : {"Content-Length", "Transfer-Encoding", "Trailer", "Host"}) canonical.erase(name);

  auto content_type = canonical.find("Content-Type");
  auto accept = canonical.find("Accept");
  if ((accept == canonical.end() || TrimBlanks(accept->second).empty()) && content_type != canonical.end() &&
      IsJSONType(content_type->second))
    canonical["Accept"] = content_type->second;
  return httpc::Fields(canonical.begin(), canonical.end());
}

}  // namespace

Transport::Transport(std::vector<std::string> connect_to)
    : client_(std::make_unique<httpc::Client>(
          httpc::Options{.connect_to = std::move(connect_to), .user_agent = std::string(kUserAgent)})) {}

Transport::~Transport() = default;

ReplyResult Transport::Do(std::string_view method, const std::string& url, const Headers& headers, const Data* data,
                          Value* result, std::chrono::nanoseconds timeout) const {
  httpc::Request request;
  request.method = std::string(method);
  request.url = url;
  if (data != nullptr) {
    auto encoded = data->Encode();
    if (!encoded) return encoded.error();
    request.body = std::move(*encoded);
  }
  // POST, PUT and PATCH always carry a body, if only an empty one ("Content-Length: 0").
  if (!request.body && (method == "POST" || method == "PUT" || method == "PATCH")) request.body.emplace();
  auto fields = HeaderFields(headers);
  if (!fields) return TransportError(method, url, fields.error().Text());
  request.header = std::move(*fields);
  if (timeout > std::chrono::nanoseconds::zero())
    request.deadline = httpc::Clock::now() + std::chrono::ceil<std::chrono::milliseconds>(timeout);

  auto exchanged = client_->Do(request);
  if (!exchanged) return TransportError(method, url, exchanged.error().Text());
  Response reply;
  reply.StatusCode = exchanged->status;
  reply.Body = std::move(exchanged->body);
  for (auto& [name, value] : exchanged->header) reply.Header[CanonicalHeaderKey(name)].push_back(std::move(value));

  if (result != nullptr && reply.StatusCode >= 200 && reply.StatusCode <= 299 && reply.StatusCode != 204 &&
      IsJSONType(reply.Get("Content-Type"))) {
    auto decoded = json::Parse(reply.Body);
    if (!decoded) return ReplyResult(std::move(reply), decoded.error());
    *result = std::move(*decoded);
  }
  return ReplyResult(std::move(reply));
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!IsTokenByte(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

bool IsJSONType(std::string_view content_type) {
  std::string ct(content_type);
  for (char& c : ct)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto ends_here = [&](size_t pos) { return pos == ct.size() || ct[pos] == ';'; };
  for (std::string_view prefix : {"application/", "text/"}) {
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

}  // namespace http
}  // namespace dravik::service::api
