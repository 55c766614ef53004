/*
 * Builds the client-credentials form, parses the token reply, and fetches a token over
 * service/util/http; OAuthCredentials keeps one Token under `mu_`. Authorization drops an expired
 * token and fetches a new one while still holding the lock, so concurrent callers wait and then
 * reuse that single result. Refused drops the held token only when it equals the header the caller
 * sent, so a late report about an older token leaves a newer one in place.
 */
#include "service/init/zeebe/oauth.h"

#include <cmath>
#include <memory>

#include "service/util/http/http.h"
#include "service/util/json/json.h"

namespace dravik::service::zeebe {
namespace {

// Percent-encodes every byte except ASCII letters, digits and "-._~", with upper-case hex; a space
// becomes "%20", not "+". For example, "s&cret=+/" becomes "s%26cret%3D%2B%2F".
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

// Limits a reply body quoted in an error to its first 200 bytes plus "...".
std::string Shortened(std::string_view body) {
  constexpr size_t kMax = 200;
  if (body.size() <= kMax) return std::string(body);
  return std::string(body.substr(0, kMax)) + "...";
}

// expires_in may be a JSON number or a numeric string; strtod must consume the whole string, so
// "60" passes while "60s" and "" do not.
std::optional<double> SecondsOf(const json::Value& v) {
  if (auto n = v.Number()) return n;
  if (const std::string* s = v.GetString()) {
    char* end = nullptr;
    const double d = std::strtod(s->c_str(), &end);
    if (end != s->c_str() && *end == '\0') return d;
  }
  return std::nullopt;
}

// A token reply is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxReply = size_t{1} << 20;

}  // namespace

// The fields go out in a fixed order joined by '&'; only the values are escaped, because the names
// are constant.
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
  // A missing access_token, one that is not a string, or an empty one all end here.
  if (t.access_token.empty()) return errors::Plain("oauth: the token reply has no access_token");
  if (const json::Value* v = parsed->Find("token_type"); v && v->GetString()) t.type = *v->GetString();
  if (t.type.empty()) t.type = "Bearer";
  // A zero, negative or unreadable expires_in leaves expires_at empty, so the token is kept until
  // the gateway refuses it. Seconds are rounded to milliseconds: 2.5 gives 2500 ms.
  if (const json::Value* v = parsed->Find("expires_in")) {
    if (auto seconds = SecondsOf(*v); seconds && *seconds > 0)
      t.expires_at = now + std::chrono::milliseconds(std::llround(*seconds * 1000));
  }
  return t;
}

Result<Token> FetchToken(const OAuthSettings& s, SteadyClock::time_point now) {
  const http::Client client;
  const std::string body = TokenRequestBody(s);
  auto reply =
      client.Do({.method = "POST",
                 .url = s.authorization_server_url,
                 .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
                 .body = body,
                 .timeout = s.request_timeout,
                 .max_body = kMaxReply});
  // The error carries the shortened URL and the transport error, never the request body, which
  // holds the secret.
  if (!reply)
    return errors::Errorf("oauth: the token request to %s failed: %s", http::ShortURL(s.authorization_server_url),
                          reply.error().Text());
  return ParseTokenReply(reply->status, reply->body, now);
}

OAuthCredentials::OAuthCredentials(OAuthSettings settings, TokenFetcher fetch, const clock::Clock& clock)
    : settings_(std::move(settings)), fetch_(fetch ? std::move(fetch) : TokenFetcher(&FetchToken)), clock_(clock) {}

Result<std::string> OAuthCredentials::Authorization() {
  sync::MutexLock lock(mu_);
  const auto now = clock_.Steady();
  // Expiry is inclusive: at exactly expires_at the token is dropped and fetched anew.
  if (token_ && token_->expires_at && now >= *token_->expires_at) token_.reset();
  if (!token_) {
    // The fetch runs under `mu_`. fetches_ counts failed attempts too, and a failure leaves token_
    // empty, so the next call tries again.
    auto fetched = fetch_(settings_, now);
    ++fetches_;
    if (!fetched) return fetched.error();
    token_ = std::move(*fetched);
  }
  return token_->type + " " + token_->access_token;
}

void OAuthCredentials::Refused(const std::string& used) {
  sync::MutexLock lock(mu_);
  // Compares the whole "<type> <token>" text, the same form Authorization returns.
  if (token_ && token_->type + " " + token_->access_token == used) token_.reset();
}

int64_t OAuthCredentials::fetches() const {
  sync::MutexLock lock(mu_);
  return fetches_;
}

}  // namespace dravik::service::zeebe
