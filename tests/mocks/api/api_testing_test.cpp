/*
 * Checks that a local subclass overriding only FindNodeById answers through its override, while
 * the inherited stubs fail with their own names across the Result, StatusResult and ReplyResult
 * shapes.
 */
#include "tests/mocks/api/api_testing.h"

#include <gtest/gtest.h>

namespace dravik::service::api::testing {
namespace {

TEST(UnimplementedClientTest, OperationsNotOverriddenFail) {
  class OnlyNodes : public UnimplementedClient {
   public:
    Result<void> FindNodeById(Headers&, std::string_view, Value* result) override {
      *result = "node";
      return {};
    }
  } fake;
  Headers h;
  Value result;
  ASSERT_TRUE(fake.FindNodeById(h, "n1", &result).has_value());
  EXPECT_EQ(result, Value("node"));
  EXPECT_EQ(fake.FindWarnQuery(h, false, Value(), nullptr).error().Text(), "FindWarnQuery: not implemented");
  EXPECT_EQ(fake.FindToken("p").error().Text(), "FindToken: not implemented");
  // StatusResult exposes its error through ->, and ReplyResult's reply is checked empty rather
  // than its error.
  EXPECT_EQ(fake.FindProjectQuery(h, {}, Value(), nullptr).error->Text(), "FindProjectQuery: not implemented");
  EXPECT_FALSE(fake.GetResp(URL{}, h, nullptr).reply.has_value());
}

}  // namespace
}  // namespace dravik::service::api::testing
