#include "service/pkg/auth/auth.h"

namespace dravik::service::auth {

const Error ErrInvalidToken = errors::New("无效令牌");

}  // namespace dravik::service::auth
