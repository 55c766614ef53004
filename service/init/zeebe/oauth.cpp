#include "service/init/zeebe/oauth.h"

#include <cmath>
#include <memory>

#include "service/util/httpc/httpc.h"
#include "service/util/json/json.h"

namespace dravik::service::zeebe {
namespace {

void AppendFormEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string Shortened(std::string_view body) {
  constexpr size_t kMax = 200;
  if (body.size() <= kMax) return std::string(body);
  return std::string(body.substr(0, kMax)) + "...";
}

std::optional<double> SecondsOf(const json::Value& v) {
  if (auto n = v.Number()) return n;
  if (const std::string* s = v.GetString()) {
    char* end = nullptr;
    const double d = std::strtod(s->c_str(), &end);
    if (end != s->c_str() && *end == '\0') return d;
  }
  return std::nullopt;
}

}  // namespace

std::string TokenRequestBody(const OAuthSettings& s) {
  std::string body;
  const std::pair<std::string_view, std::string_view> fields[] = {{"client_id", s.client_id},
                                                                  {"client_secret", s.client_secret},
                                                                  {"audience", s.audience},
                                                                  {"grant_type", "client_credentials"}};
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += name;
    body += '=';
    AppendFormEscaped(body, value);
  }
  return body;
}

Result<Token> ParseTokenReply(long status, std::string_view body, SteadyClock::time_point now) {
  if (status < 200 || status > 299)
    return errors::Errorf("oauth: the token request failed with status %d: %s", status, Shortened(body));
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->IsObject())
    return errors::Errorf("oauth: the token reply is not a JSON object: %s", Shortened(body));
  Token t;
  if (const json::Value* v = parsed->Find("access_token"); v && v->GetString()) t.access_token = *v->GetString();
  if (t.access_token.empty()) return errors::Plain("oauth: the token reply has no access_token");
  if (const json::Value* v = parsed->Find("token_type"); v && v->GetString()) t.type = *v->GetString();
  if (t.type.empty()) t.type = "Bearer";
  if (const json::Value* v = parsed->Find("expires_in")) {
    if (auto seconds = SecondsOf(*v); seconds && *seconds > 0)
      t.expires_at = now + std::chrono::milliseconds(std::llround(*seconds * 1000));
  }
  return t;
}

Result<Token> FetchToken(const OAuthSettings& s, SteadyClock::time_point now) {
  static const httpc::Client client;
  httpc::Request request;
  request.method = "POST";
  request.url = s.authorization_server_url;
  request.header = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = TokenRequestBody(s);
  if (s.request_timeout.count() > 0) request.deadline = httpc::Clock::now() + s.request_timeout;
  auto reply = client.Do(request);
  if (!reply)
    return errors::Errorf("oauth: the token request to %s failed: %s", s.authorization_server_url, reply.error().Text());
  return ParseTokenReply(reply->status, reply->body, now);
}

OAuthCredentials::OAuthCredentials(OAuthSettings settings, TokenFetcher fetch,
                                   std::function<SteadyClock::time_point()> now)
    : settings_(std::move(settings)),
      fetch_(fetch ? std::move(fetch) : TokenFetcher(&FetchToken)),
      now_(now ? std::move(now) : [] { return SteadyClock::now(); }) {}

Result<std::string> OAuthCredentials::Authorization() {
  std::lock_guard lock(mu_);
  const auto now = now_();
  if (token_ && token_->expires_at && now >= *token_->expires_at) token_.reset();
  if (!token_) {
    auto fetched = fetch_(settings_, now);
    ++fetches_;
    if (!fetched) return fetched.error();
    token_ = std::move(*fetched);
  }
  return token_->type + " " + token_->access_token;
}

void OAuthCredentials::Refused(const std::string& used) {
  std::lock_guard lock(mu_);
  if (token_ && token_->type + " " + token_->access_token == used) token_.reset();
}

int64_t OAuthCredentials::fetches() const {
  std::lock_guard lock(mu_);
  return fetches_;
}

}  // namespace dravik::service::zeebe
