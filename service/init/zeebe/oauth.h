// OAuth client credentials for the engine's calls: the token request (a form POST over the
// process's HTTP layer), its reply, and OAuthCredentials, which holds one token until it expires or is
// refused. OAuthCredentials is safe for concurrent use; the functions are stateless.
// OAuthCredentials reads token expiry from a clock that must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/errors.h"
#include "service/init/zeebe/settings.h"
#include "service/util/clock/clock.h"
#include "service/util/sync/mutex.h"

namespace dravik::service::zeebe {

using SteadyClock = std::chrono::steady_clock;

struct Token {
  std::string type;  // "Bearer" when the reply names none
  std::string access_token;
  std::optional<SteadyClock::time_point> expires_at;  // none: good until the gateway refuses it
};

// Fetches a token; `now` is the instant its lifetime counts from.
using TokenFetcher = std::function<Result<Token>(const OAuthSettings&, SteadyClock::time_point now)>;

// application/x-www-form-urlencoded: client_id, client_secret, audience and
// grant_type=client_credentials.
std::string TokenRequestBody(const OAuthSettings& settings);

// A token reply (JSON with access_token, token_type and expires_in seconds)
// with its HTTP status, received at `now`. A status outside 200..299, a body
// that is not such an object or an empty access token is an error.
Result<Token> ParseTokenReply(long status, std::string_view body, SteadyClock::time_point now);

// POSTs the form to the authorization server (service/util/http: the same TLS, trust roots,
// proxy rules and bounds as every HTTP call; a reply body of at most 1 MiB), within the
// settings' request time-out. No text of an error carries the secret.
Result<Token> FetchToken(const OAuthSettings& settings, SteadyClock::time_point now);

class OAuthCredentials {
 public:
  // `fetch` and `clock` (its steady reading) are seams for tests; null `fetch`: FetchToken.
  explicit OAuthCredentials(OAuthSettings settings, TokenFetcher fetch = nullptr,
                            const clock::Clock& clock = clock::RealClock());

  // The "authorization" value, "<type> <token>": the held token while it has
  // not expired, else a newly fetched one. Concurrent callers share one fetch.
  Result<std::string> Authorization() DRAVIK_EXCLUDES(mu_);
  // The gateway refused `used` (UNAUTHENTICATED): the next call fetches anew,
  // unless another caller has already replaced that token.
  void Refused(const std::string& used) DRAVIK_EXCLUDES(mu_);
  // Tokens fetched so far.
  int64_t fetches() const DRAVIK_EXCLUDES(mu_);

 private:
  const OAuthSettings settings_;
  const TokenFetcher fetch_;
  const clock::Clock& clock_;
  mutable sync::Mutex mu_;  // held across a fetch, so that one fetch serves all waiting callers
  std::optional<Token> token_ DRAVIK_GUARDED_BY(mu_);
  int64_t fetches_ DRAVIK_GUARDED_BY(mu_) = 0;
};

}  // namespace dravik::service::zeebe
