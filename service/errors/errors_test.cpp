#include "service/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "service/errors/response.h"

namespace dravik::service::errors {
namespace {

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

TEST(Errors, CutTextKeepsShortTextsAndKeepsHeadAndTailOfLongOnes) {
  const std::string han = "统";  // 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", 4, ""},
      {"short, with printf verbs", "100% %d %s%!", 64, "100% %d %s%!"},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"one byte over", "abcde", 4, "ab…[cut: 5 bytes in all]…de"},
      {"odd limit: the tail takes the larger half", "abcdefgh", 5, "ab…[cut: 8 bytes in all]…fgh"},
      {"limit 1: tail only", "abc", 1, "…[cut: 3 bytes in all]…c"},
      {"limit 0: marker only", "abc", 0, "…[cut: 3 bytes in all]…"},
      {"cuts after whole characters", han + han + han + han, 6, han + "…[cut: 12 bytes in all]…" + han},
      {"cuts inside characters step outwards of them", "a" + han + "bb" + han + "c", 6, "a…[cut: 10 bytes in all]…c"},
      {"cuts inside four-byte characters at both ends", smile + "x" + smile, 6, "…[cut: 9 bytes in all]…"},
      {"four-byte characters kept whole", smile + "xy" + smile, 9, smile + "…[cut: 10 bytes in all]…y" + smile},
      {"continuation bytes only: at most three stepped over", std::string(12, '\x80'), 10,
       std::string(2, '\x80') + "…[cut: 12 bytes in all]…" + std::string(2, '\x80')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutText(c.text, c.limit), c.want);
  }
  // A long error text: the head says what failed, the tail why.
  const std::string big = "Get \"" + std::string(5'000'000, 'x') + "\": Out of memory";
  const std::string cut = CutText(big);
  const std::string marker = "…[cut: " + std::to_string(big.size()) + " bytes in all]…";
  EXPECT_EQ(cut, big.substr(0, kMaxTextSize / 2) + marker + big.substr(big.size() - kMaxTextSize / 2));
  EXPECT_EQ(cut.size(), kMaxTextSize + marker.size());
  EXPECT_TRUE(cut.ends_with("xxx\": Out of memory"));
  EXPECT_EQ(CutText(std::string(kMaxTextSize, 'x')), std::string(kMaxTextSize, 'x'));
}

TEST(Errors, InvalidUTF8IsReplacedByteByByte) {
  const std::string r = std::string(kReplacementChar);
  struct Case {
    const char* name;
    std::string text;
    size_t invalid_at;  // npos: valid
    std::string want;
  };
  constexpr size_t kValid = std::string_view::npos;
  const Case cases[] = {
      {"empty", "", kValid, ""},
      {"ASCII", "fail job 7: %s", kValid, "fail job 7: %s"},
      {"two, three and four bytes", "é统\xF0\x9F\x98\x80", kValid, "é统\xF0\x9F\x98\x80"},
      {"edges of the ranges",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", kValid,
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"U+FFFD itself", r + "x", kValid, r + "x"},
      {"a platform reply", "\xff\xfe\x81 boom \xc3", 0, r + r + r + " boom " + r},
      {"stray continuation byte", "a\x80z", 1, "a" + r + "z"},
      {"lead byte then ASCII", "a\xC3z", 1, "a" + r + "z"},
      {"truncated three-byte sequence, one per byte", "x\xE6\xB1", 1, "x" + r + r},
      {"truncated four-byte sequence", "\xF0\x9F\x98", 0, r + r + r},
      {"overlong two bytes (C0 AF, C1 BF)", "\xC0\xAF\xC1\xBF", 0, r + r + r + r},
      {"overlong three bytes", "\xE0\x80\xAF", 0, r + r + r},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, r + r + r + r},
      {"surrogates", "ok\xED\xA0\x80\xED\xBF\xBF", 2, "ok" + r + r + r + r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80\xF5\x80\x80\x80", 0, r + r + r + r + r + r + r + r},
      {"bytes that start nothing", "\xF8\xFF", 0, r + r},
      {"NUL stays", std::string("a\0b", 3), kValid, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InvalidUTF8At(c.text), c.invalid_at);
    EXPECT_EQ(ToValidUTF8(c.text), c.want);
    EXPECT_EQ(InvalidUTF8At(ToValidUTF8(c.text)), kValid);
  }
}

TEST(Errors, FitTextLeavesFitTextsAloneAndMakesOthersValidAndShort) {
  const std::string r = std::string(kReplacementChar);
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::optional<std::string> want;  // none: fit as it is
  };
  const Case cases[] = {
      {"short and valid", "处理结果错误: boom", 64, std::nullopt},
      {"exactly the limit", "abcd", 4, std::nullopt},
      {"invalid", "\xff boom", 64, r + " boom"},
      {"long", "abcdefgh", 4, "ab…[cut: 8 bytes in all]…gh"},
      // The replacements count against the limit, and no cut meets a half character.
      {"invalid and long once replaced", "ab\xff\xfe", 4, "ab…[cut: 8 bytes in all]…"},
      {"invalid and long", "\xff" + std::string(10, 'x') + "\xfe", 8, r + "x…[cut: 16 bytes in all]…x" + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FitText(c.text, c.limit), c.want);
  }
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
  EXPECT_FALSE(NewResponse(404, 404, "资源不存在").Is(ErrNotFound()));
  const Error e = NewResponse(409, 409, "编号%d已被占用", 12);
  EXPECT_EQ(e.Text(), "编号12已被占用");
  ResponseError with_err(1, "msg", 500);
  with_err.ERR = Plain("cause");
  EXPECT_EQ(with_err.Text(), "cause");
}

}  // namespace
}  // namespace dravik::service::errors
