/*
 * Table tests for the two free helpers of the HTTP layer and for Data::Encode, each case run under
 * SCOPED_TRACE so a failure names its input.
 */
#include "service/api/http.h"

#include <gtest/gtest.h>

#include <cmath>

namespace dravik::service::api::http {
namespace {

TEST(HTTPTest, CanonicalHeaderKey) {
  // Only dashes split words: "x_y-z" keeps "_y" lower case, while "a b" holds a blank, which no
  // header name may hold, so it comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x-request-project", "X-Request-Project"},
      {"CONTENT-TYPE", "Content-Type"},
      {"accept", "Accept"},
      {"x--y", "X--Y"},
      {"x_y-z", "X_y-Z"},
      {"a b", "a b"},
      {"", ""},
      {"Request-Type", "Request-Type"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CanonicalHeaderKey(in), want);
  }
}

TEST(HTTPTest, IsJSONType) {
  // After json only ";" or the end may follow, so "jsonx" and "json+x" fail; "+json" may come
  // anywhere after the slash, and "json-" accepts whatever follows it.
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

TEST(HTTPTest, DataEncode) {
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
    // On an unexpected failure the encoder's error text is printed.
    ASSERT_EQ(got.has_value(), !c.fails) << (got ? "" : got.error().Text());
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace dravik::service::api::http
