/*
 * Checks the URL helpers against tables of expected outputs: the three escape functions, query
 * encoding and URL assembly. Each row carries a name, and SCOPED_TRACE attaches it to any failing
 * expectation, so one loop reports every broken row instead of stopping at the first. The cases
 * fix which characters each escaper keeps, and how String() chooses between the decoded path and
 * its raw form.
 */
#include "service/api/url.h"

#include <gtest/gtest.h>

namespace dravik::service::api {
namespace {

struct EscapeCase {
  std::string name;
  // A plain function pointer, so rows for EscapePath, EscapePathSegment and QueryEscape can share
  // one table.
  std::string (*escape)(std::string_view);
  std::string in;
  std::string want;
};

TEST(URLTest, Escapes) {
  // EscapePath keeps '/' and marks such as ':' '@' '&' '=' '+' '$' ',' ';'. EscapePathSegment also
  // encodes '/', ';', ',' and '?'. QueryEscape turns a blank into '+' where both path forms give
  // %20. All three encode each UTF-8 byte separately, so a three-byte character becomes three %XX
  // triples.
  const std::vector<EscapeCase> cases = {
      {"path: blank", EscapePath, "ext/ext/t 1", "ext/ext/t%201"},
      {"path: ? # %", EscapePath, "a?b#c%d", "a%3Fb%23c%25d"},
      {"path: kept reserved", EscapePath, "a:b@c&d=e+f$g,h;i/j", "a:b@c&d=e+f$g,h;i/j"},
      {"path: other marks", EscapePath, "a!b*c'(d)\"<>", "a%21b%2Ac%27%28d%29%22%3C%3E"},
      {"path: unreserved", EscapePath, "AZaz09-_.~", "AZaz09-_.~"},
      {"path: non-ASCII", EscapePath, "表", "%E8%A1%A8"},
      {"segment: slash", EscapePathSegment, "a/b", "a%2Fb"},
      {"segment: dot dot", EscapePathSegment, "../x", "..%2Fx"},
      {"segment: ; , ?", EscapePathSegment, "a;b,c?d", "a%3Bb%2Cc%3Fd"},
      {"segment: # %", EscapePathSegment, "#%", "%23%25"},
      {"segment: blank", EscapePathSegment, "t 1", "t%201"},
      {"segment: kept", EscapePathSegment, "a:b@c&d=e+f$", "a:b@c&d=e+f$"},
      {"query: blank", QueryEscape, "a b", "a+b"},
      {"query: JSON", QueryEscape, R"({"limit":1})", "%7B%22limit%22%3A1%7D"},
      {"query: reserved", QueryEscape, "a/b?c=d&e+f", "a%2Fb%3Fc%3Dd%26e%2Bf"},
      {"query: unreserved", QueryEscape, "AZaz09-_.~", "AZaz09-_.~"},
      {"query: non-ASCII", QueryEscape, "表", "%E8%A1%A8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.escape(c.in), c.want);
  }
}

TEST(URLTest, EncodeQuerySortsNames) {
  // Names come out sorted, not in the order given: "query" is passed first, but "archive" leads.
  // Names and values are both query-escaped, and an empty list yields an empty string.
  EXPECT_EQ(EncodeQuery({{"query", R"({"limit":1})"}, {"archive", "true"}}),
            "archive=true&query=%7B%22limit%22%3A1%7D");
  EXPECT_EQ(EncodeQuery({{"a b", "c d"}}), "a+b=c+d");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(URLTest, String) {
  struct Case {
    std::string name;
    URL url;
    std::string want;
  };
  // Rows give the URL by position: scheme, host, path, raw path and encoded query. A raw path is
  // used only when it is a valid escaping of the path, as 'a%2Fb' is for 'a/b'. A raw path of
  // another path, one with a bare blank, or one with a broken '%2' falls back to escaping the
  // path, so '%' becomes '%25'. A leading slash is not doubled.
  const std::vector<Case> cases = {
      {"plain", {"http", "core:9000", "core/node", "", ""}, "http://core:9000/core/node"},
      {"query", {"http", "h", "ext/ext/t 1", "", "query=%7B%7D"}, "http://h/ext/ext/t%201?query=%7B%7D"},
      {"https", {"https", "h:1", "spm/project", "", ""}, "https://h:1/spm/project"},
      {"leading slash", {"http", "h", "/core/node", "", ""}, "http://h/core/node"},
      {"raw path used", {"http", "h", "core/node/a/b", "core/node/a%2Fb", ""}, "http://h/core/node/a%2Fb"},
      {"raw path of another path", {"http", "h", "a b", "x", ""}, "http://h/a%20b"},
      {"raw path badly escaped", {"http", "h", "a b", "a b", ""}, "http://h/a%20b"},
      {"raw path broken escape", {"http", "h", "a%2", "a%2", ""}, "http://h/a%252"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.url.String(), c.want);
  }
}

}  // namespace
}  // namespace dravik::service::api
