// auth: the error of token authentication. Made when the process starts;
// read-only afterwards, from any thread.
#pragma once

#include "service/errors/errors.h"

namespace dravik::service::auth {

// "无效令牌", with the call stack of the process's start; every call gives the
// same error, for err.Is(ErrInvalidToken()).
const Error& ErrInvalidToken();

}  // namespace dravik::service::auth
