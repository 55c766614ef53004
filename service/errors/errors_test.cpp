/*
 * Tests the error handles. It checks the text and %+v forms of an error made by New, the identity
 * rules of Is through WithStack and Wrap, a Result built from an error or a value, ErrnoText
 * against strerror, and the fixed table of response errors.
 */
#include "service/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "service/errors/response.h"

namespace dravik::service::errors {
namespace {

// kNewLine is the line of the New call just below, so the frame's file:line can be checked. The
// two lines must stay adjacent.
constexpr int kNewLine = __LINE__ + 1;
Error MakeDeep() { return New("boom"); }

TEST(Errors, NewRecordsTheStack) {
  const Error e = MakeDeep();
  EXPECT_EQ(e.Text(), "boom");
  EXPECT_EQ(Sprintf("%s|%v", e, e), "boom|boom");
  const std::string v = Sprintf("%+v", e);
  // message, then per frame: line feed, function, line feed, tab, file:line
  ASSERT_EQ(v.rfind("boom\n", 0), 0u) << v;
  EXPECT_NE(v.find("MakeDeep"), std::string::npos) << v;
  EXPECT_NE(v.find("errors_test.cpp:" + std::to_string(kNewLine) + "\n"), std::string::npos) << v;
}

TEST(Errors, WithStackKeepsTextAndAddsFrames) {
  const Error inner = Plain("plain");
  const Error outer = WithStack(inner);
  EXPECT_EQ(outer.Text(), "plain");
  EXPECT_TRUE(outer.Is(inner));
  // Is only looks down the cause chain, and the plain inner error has no cause, so it cannot match
  // its wrapper.
  EXPECT_FALSE(inner.Is(outer));
  EXPECT_NE(outer.Verbose().find("\n\t"), std::string::npos);
  EXPECT_EQ(inner.Verbose(), "plain");
  EXPECT_FALSE(WithStack(std::optional<Error>()).has_value());
}

TEST(Errors, WrapAndErrorf) {
  const Error cause = Plain("redis: nil");
  const Error w = Wrap(cause, "token: redis: nil");
  EXPECT_TRUE(w.Is(cause));
  EXPECT_EQ(Errorf("fail job %d: %s", 7, "x").Text(), "fail job 7: x");
  Result<int> r = Plain("bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "bad");
  Result<int> ok = 3;
  EXPECT_EQ(*ok, 3);
}

TEST(Errors, ErrnoTextIsStrerrorsText) {
  struct Case {
    int errnum;
    const char* want;
  };
  const Case cases[] = {
      {0, "Success"},
      {ENOENT, "No such file or directory"},
      {EIO, "Input/output error"},
      {EACCES, "Permission denied"},
      {ECONNREFUSED, "Connection refused"},
      {-1, "Unknown error -1"},
      {100000, "Unknown error 100000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(ErrnoText(c.errnum), c.want);
    // Whichever strerror_r form is built, ErrnoText must give strerror's exact text.
    EXPECT_EQ(ErrnoText(c.errnum), std::strerror(c.errnum));  // NOLINT(concurrency-mt-unsafe): one thread here
  }
}

TEST(ResponseErrors, TableAndConstructors) {
  struct Case {
    const Error& e;
    int64_t code, status;
    const char* msg;
  };
  const Case cases[] = {
      {ErrBadRequest(), 400, 400, "请求发生错误"},
      {ErrInvalidParent(), 400, 400, "无效的父级节点"},
      {ErrNotAllowDeleteWithChild(), 400, 400, "含有子级，不能删除"},
      {ErrNotAllowDelete(), 400, 400, "资源不允许删除"},
      {ErrInvalidUserName(), 400, 400, "无效的用户名"},
      {ErrInvalidPassword(), 400, 400, "无效的密码"},
      {ErrInvalidUser(), 400, 400, "无效的用户"},
      {ErrUserDisable(), 400, 400, "用户被禁用，请联系管理员"},
      {ErrNoPerm(), 401, 401, "无访问权限"},
      {ErrInvalidToken(), 401, 401, "令牌失效"},
      {ErrNotToken(), 401, 401, "未找到令牌"},
      {ErrNotFound(), 404, 404, "资源不存在"},
      {ErrMethodNotAllow(), 405, 405, "方法不被允许"},
      {ErrTooManyRequests(), 429, 429, "请求过于频繁"},
      {ErrInternalServer(), 500, 500, "服务器发生错误"},
  };
  // Every table entry must be a ResponseError with no cause and no key, whose Text is its Message.
  for (const auto& c : cases) {
    const auto* r = c.e.As<ResponseError>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->StatusCode, c.status);
    EXPECT_EQ(r->Message, c.msg);
    EXPECT_EQ(c.e.Text(), c.msg);
    EXPECT_FALSE(r->ERR.has_value());
    EXPECT_TRUE(r->Key.empty());
  }
  // Each call gives the same error: Is compares identity, not text.
  EXPECT_EQ(&ErrNotFound(), &ErrNotFound());
  EXPECT_TRUE(WithStack(ErrNotFound()).Is(ErrNotFound()));
  // An error made anew with the same code, status and text is a different record, so Is rejects
  // it.
  EXPECT_FALSE(NewResponse(404, 404, "资源不存在").Is(ErrNotFound()));
  const Error e = NewResponse(409, 409, "编号%d已被占用", 12);
  EXPECT_EQ(e.Text(), "编号12已被占用");
  ResponseError with_err(1, "msg", 500);
  with_err.ERR = Plain("cause");
  // Once ERR is set, Text gives the cause's text instead of Message.
  EXPECT_EQ(with_err.Text(), "cause");
}

}  // namespace
}  // namespace dravik::service::errors
