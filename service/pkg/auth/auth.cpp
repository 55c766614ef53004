#include "service/pkg/auth/auth.h"

namespace dravik::service::auth {

const Error& ErrInvalidToken() {
  static const Error e = errors::New("无效令牌");
  return e;
}

namespace {
// Asked for while the process starts, so that the stack it records is the
// start's whoever asks for it first.
[[maybe_unused]] const Error& kMadeAtStart = ErrInvalidToken();
}  // namespace

}  // namespace dravik::service::auth
