// ResponseError: an error that carries an HTTP status and a code, and the
// table of ready-made response errors. Each entry is made on its first use
// and never changes; every value here may be read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/errors/errors.h"

namespace dravik::service::errors {

class ResponseError final : public ErrorImpl {
 public:
  ResponseError(int64_t code, std::string message, int64_t status_code)
      : Code(code), Message(std::move(message)), StatusCode(status_code) {}

  // The text of ERR when it is set, else Message.
  std::string Text() const override { return ERR ? ERR->Text() : Message; }

  int64_t Code;
  std::string Message;
  int64_t StatusCode;
  std::optional<Error> ERR;
  std::string Key;
};

Error MakeResponse(int64_t code, int64_t status, std::string message);

// A ResponseError with the given code and status and the formatted message.
template <class... Args>
Error NewResponse(int64_t code, int64_t status, std::string_view format, const Args&... args) {
  return MakeResponse(code, status, Sprintf(format, args...));
}

// NewResponse with code 400 and status 400.
template <class... Args>
Error New400Response(std::string_view format, const Args&... args) {
  return MakeResponse(400, 400, Sprintf(format, args...));
}

// The ready-made response errors, made on first use so that they are there
// even for other files' statics; each call gives the same error, for
// err.Is(ErrNotFound()).
const Error& ErrBadRequest();
const Error& ErrInvalidParent();
const Error& ErrNotAllowDeleteWithChild();
const Error& ErrNotAllowDelete();
const Error& ErrInvalidUserName();
const Error& ErrInvalidPassword();
const Error& ErrInvalidUser();
const Error& ErrUserDisable();
const Error& ErrNoPerm();
const Error& ErrInvalidToken();
const Error& ErrNotToken();
const Error& ErrNotFound();
const Error& ErrMethodNotAllow();
const Error& ErrTooManyRequests();
const Error& ErrInternalServer();

}  // namespace dravik::service::errors
