#include "service/init/zeebe/oauth.h"

#include <curl/curl.h>

#include <cmath>
#include <memory>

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

// A token reply is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxReply = size_t{1} << 20;

size_t Collect(char* data, size_t size, size_t n, void* out) {
  auto* reply = static_cast<std::string*>(out);
  if (reply->size() + size * n > kMaxReply) return 0;  // fails the transfer
  reply->append(data, size * n);
  return size * n;
}

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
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
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return errors::Plain("oauth: cannot start a token request");
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  if (curl_slist* more = list ? curl_slist_append(list, "Accept: application/json") : nullptr) list = more;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

  const std::string body = TokenRequestBody(s);
  std::string reply;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, s.authorization_server_url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.request_timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // several threads; no SIGALRM for time-outs
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReply));

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    const std::string why = rc == CURLE_WRITE_ERROR || rc == CURLE_FILESIZE_EXCEEDED
                                ? "reply larger than " + std::to_string(kMaxReply) + " bytes"
                                : std::string(error_text[0] ? error_text : curl_easy_strerror(rc));
    return errors::Errorf("oauth: the token request to %s failed: %s", s.authorization_server_url, why);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return ParseTokenReply(status, reply, now);
}

OAuthCredentials::OAuthCredentials(OAuthSettings settings, TokenFetcher fetch, const clock::Clock& clock)
    : settings_(std::move(settings)), fetch_(fetch ? std::move(fetch) : TokenFetcher(&FetchToken)), clock_(clock) {}

Result<std::string> OAuthCredentials::Authorization() {
  sync::MutexLock lock(mu_);
  const auto now = clock_.Steady();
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
  sync::MutexLock lock(mu_);
  if (token_ && token_->type + " " + token_->access_token == used) token_.reset();
}

int64_t OAuthCredentials::fetches() const {
  sync::MutexLock lock(mu_);
  return fetches_;
}

}  // namespace dravik::service::zeebe
