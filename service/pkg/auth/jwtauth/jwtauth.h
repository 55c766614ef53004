// jwtauth: the options for signing and checking JSON Web Tokens (RFC 7519)
// and their defaults. Options are plain values; the key function may be
// called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "service/errors/errors.h"

namespace dravik::service::jwtauth {

// What a key function sees of a token being verified: its signing method
// ("HS256", "RS256", ...).
struct Token {
  std::string method;
};

// Gives the key that verifies `token`, or an error.
using KeyFunc = std::function<Result<std::string>(const Token& token)>;

struct options {
  std::string signingMethod;  // default "HS512"
  std::string signingKey;     // the deployment's signing-key setting; no built-in value
  KeyFunc keyfunc;            // default: the signing key for HMAC tokens, else auth::ErrInvalidToken()
  int64_t expired = 0;        // token lifetime in seconds; default 7200
  std::string tokenType;      // default "Bearer"
};

// The defaults, with the signing key taken from the deployment's setting
// (the `SigningKey` of the `JWTAuth` section).
options DefaultOptions(std::string_view signing_key);

}  // namespace dravik::service::jwtauth
