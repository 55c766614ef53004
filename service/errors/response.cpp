/*
 * Defines the response errors that callers compare against with Is. MakeResponse wraps a code, a
 * status and a message in a ResponseError record. Each named error is a function-local static made
 * on first call, so every call returns the same Error and the same record identity that Is
 * compares. The 400 errors go through New400Response, and the others give their code and status
 * explicitly.
 */
#include "service/errors/response.h"

namespace dravik::service::errors {

Error MakeResponse(int64_t code, int64_t status, std::string message) {
  return Error(std::make_shared<ResponseError>(code, std::move(message), status));
}

const Error& ErrBadRequest() {
  static const Error e = New400Response("请求发生错误");
  return e;
}
const Error& ErrInvalidParent() {
  static const Error e = New400Response("无效的父级节点");
  return e;
}
const Error& ErrNotAllowDeleteWithChild() {
  static const Error e = New400Response("含有子级，不能删除");
  return e;
}
const Error& ErrNotAllowDelete() {
  static const Error e = New400Response("资源不允许删除");
  return e;
}
const Error& ErrInvalidUserName() {
  static const Error e = New400Response("无效的用户名");
  return e;
}
const Error& ErrInvalidPassword() {
  static const Error e = New400Response("无效的密码");
  return e;
}
const Error& ErrInvalidUser() {
  static const Error e = New400Response("无效的用户");
  return e;
}
const Error& ErrUserDisable() {
  static const Error e = New400Response("用户被禁用，请联系管理员");
  return e;
}
const Error& ErrNoPerm() {
  static const Error e = NewResponse(401, 401, "无访问权限");
  return e;
}
const Error& ErrInvalidToken() {
  static const Error e = NewResponse(401, 401, "令牌失效");
  return e;
}
const Error& ErrNotToken() {
  static const Error e = NewResponse(401, 401, "未找到令牌");
  return e;
}
// Only this static record is Is-equal to ErrNotFound; NewResponse(404, 404, ...) called elsewhere
// makes a distinct record with the same text.
const Error& ErrNotFound() {
  static const Error e = NewResponse(404, 404, "资源不存在");
  return e;
}
const Error& ErrMethodNotAllow() {
  static const Error e = NewResponse(405, 405, "方法不被允许");
  return e;
}
const Error& ErrTooManyRequests() {
  static const Error e = NewResponse(429, 429, "请求过于频繁");
  return e;
}
const Error& ErrInternalServer() {
  static const Error e = NewResponse(500, 500, "服务器发生错误");
  return e;
}

}  // namespace dravik::service::errors
