/*
 * Drives api::Transport against a raw test server to check what goes out on the wire and how
 * failures are named, alongside table tests for IsJSONType and Data::Encode.
 */
#include "service/api/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "tests/mocks/http/raw_server.h"

namespace dravik::service::api {
namespace {

// The same cases as the HTTP layer's own test, here against api::IsJSONType.
TEST(TransportTest, IsJSONType) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"application/json", true},         {"application/json; charset=utf-8", true},
      {"APPLICATION/JSON", true},         {"text/json", true},
      {"application/problem+json", true}, {"application/vnd.api+json;v=1", true},
      {"application/json-patch", true},   {"application/jsonx", false},
      {"application/json+x", false},      {"text/plain", false},
      {"application/xml", false},         {"", false},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(IsJSONType(in), want);
  }
}

// Encode settles the body before anything is sent: nullopt means no body at all, which is distinct
// from an empty one.
TEST(TransportTest, DataEncode) {
  struct Case {
    std::string name;
    Data data;
    std::optional<std::string> want;  // bytes sent, nothing for no body
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"none", Data(), std::nullopt},
      {"text unchanged", Data("a b\n"), "a b\n"},
      {"bytes unchanged", Data(std::string("\x00\xff", 2)), std::string("\x00\xff", 2)},
      {"object as JSON, keys sorted", Data(json::Object{{"b", 1}, {"a", "<&>"}}),
       R"({"a":"\u003c\u0026\u003e","b":1})"},
      {"array as JSON", Data(json::Array{1, "x"}), R"([1,"x"])"},
      {"Value text unchanged", Data(Value("raw")), "raw"},
      {"Value null is no body", Data(Value()), std::nullopt},
      {"number refused", Data(Value(5)), std::nullopt, true},
      {"bool refused", Data(Value(true)), std::nullopt, true},
      {"unencodable", Data(json::Object{{"x", std::nan("")}}), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.data.Encode();
    ASSERT_EQ(got.has_value(), !c.fails) << (got ? "" : got.error().Text());
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// What the platform sees of a request, and how a failure names it.
TEST(TransportTest, NamesTheRequestInItsErrorsWithTheURLShortened) {
  // The reply head this server sends runs past the 262144-byte limit, so the exchange fails
  // without a reply.
  http::testing::RawServer server(http::testing::Streams("HTTP/1.1 200 OK\r\nX-A: 1\r\n", "a: b\r\n"));
  Transport t({});
  auto r = t.Do("GET", server.Url("/x"), {}, nullptr, nullptr, std::chrono::seconds(60));
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.reply);
  // OpWord turns "GET" into "Get" and the URL is printed in quotes.
  EXPECT_EQ(r.error->Text(), "Get \"" + server.Url("/x") + "\": reply header fields larger than 262144 bytes");

  // A 5 MB URL (a long template text in a query): the cause stays in sight.
  const std::string url = server.Url("/q?query=" + std::string(5'000'000, 'x'));
  // The request head is refused before sending: the URL alone is over the 1044480-byte limit and
  // no header fields were passed.
  auto long_url = t.Do("PATCH", url, {}, nullptr, nullptr, std::chrono::seconds(5));
  ASSERT_TRUE(long_url.error);
  EXPECT_EQ(long_url.error->Text(), "Patch \"" + http::ShortURL(url) + "\": request head too large: URL " +
                                        std::to_string(url.size()) + " bytes, header fields 0 bytes; at most 1044480");
  // ShortURL keeps the message small although the URL is millions of bytes long.
  EXPECT_LT(long_url.error->Text().size(), 700u);
}

TEST(TransportTest, SendsCanonicalNamesAndAcceptFromAJSONContentType) {
  http::testing::RawServer server(http::testing::Replies(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n{\"a\":[1]}"));
  Transport t({});
  Value result;
  const Data body(json::Object{{"k", "v"}});
  // Lower-case names go in; the checks below expect them canonical on the wire.
  auto r = t.Do("POST", server.Url("/p"), {{"content-type", "application/json"}, {"x-request-project", "p1"}}, &body,
                &result, std::chrono::seconds(5));
  ASSERT_FALSE(r.error) << r.error->Text();
  // The reply is a 200 with application/json, so its 9-byte body decodes into result.
  EXPECT_EQ(*json::Marshal(result), R"({"a":[1]})");
  auto plain =
      t.Do("GET", server.Url("/g"), {{"content-type", "text/plain"}}, nullptr, nullptr, std::chrono::seconds(5));
  ASSERT_FALSE(plain.error) << plain.error->Text();

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Besides the given fields, Accept is derived from Content-Type and User-Agent comes from the
  // constructor.
  for (const char* line : {"\r\nAccept: application/json\r\n", "\r\nContent-Type: application/json\r\n",
                           "\r\nUser-Agent: dravik-api-client\r\n", "\r\nX-Request-Project: p1\r\n"})
    EXPECT_THAT(requests[0], ::testing::HasSubstr(line));
  // The object body is sent as compact JSON after the blank line that ends the head.
  EXPECT_THAT(requests[0], ::testing::EndsWith("\r\n\r\n{\"k\":\"v\"}"));
  // A text/plain Content-Type gives no Accept.
  EXPECT_THAT(requests[1], ::testing::Not(::testing::HasSubstr("Accept:")));
}

}  // namespace
}  // namespace dravik::service::api
