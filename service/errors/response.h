// ResponseError: an error that carries an HTTP status and a code, and the
// table of ready-made response errors. The table is made when the process
// starts and never changes; every value here may be read from any thread.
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

extern const Error ErrBadRequest;
extern const Error ErrInvalidParent;
extern const Error ErrNotAllowDeleteWithChild;
extern const Error ErrNotAllowDelete;
extern const Error ErrInvalidUserName;
extern const Error ErrInvalidPassword;
extern const Error ErrInvalidUser;
extern const Error ErrUserDisable;
extern const Error ErrNoPerm;
extern const Error ErrInvalidToken;
extern const Error ErrNotToken;
extern const Error ErrNotFound;
extern const Error ErrMethodNotAllow;
extern const Error ErrTooManyRequests;
extern const Error ErrInternalServer;

}  // namespace dravik::service::errors
