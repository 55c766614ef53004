/*
 * Builds the default JWT options: HS512 signing, a 7200-second (two-hour) lifetime, Bearer tokens,
 * and a key function that gives the signing key only for HMAC methods.
 */
#include "service/pkg/auth/jwtauth/jwtauth.h"

#include "service/pkg/auth/auth.h"

namespace dravik::service::jwtauth {

options DefaultOptions(std::string_view signing_key) {
  options o;
  o.signingMethod = "HS512";
  o.signingKey = std::string(signing_key);
  o.keyfunc = [key = o.signingKey](const Token& t) -> Result<std::string> {
    if (t.method == "HS256" || t.method == "HS384" || t.method == "HS512") return key;
    return auth::ErrInvalidToken();
  };
  o.expired = 7200;
  o.tokenType = "Bearer";
  return o;
}

}  // namespace dravik::service::jwtauth
