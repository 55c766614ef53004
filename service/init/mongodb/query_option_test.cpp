/*
 * Checks QueryOption's JSON mapping through json::Marshal, json::ToValue and json::Unmarshal. The
 * cases pin three rules: members left absent or empty vanish from the text, members set to zero or
 * false still appear, and keys come out in the order Fields() lists them rather than sorted.
 * Decoding fills only the keys present in the text.
 */
#include "service/init/mongodb/query_option.h"

#include <gtest/gtest.h>

#include "service/util/json/json.h"

namespace dravik::service::mongodb {
namespace {

using json::Object;

TEST(QueryOption, SystemVariableQueryEncodesOnlyWhatIsGiven) {
  QueryOption q;
  q.Filter = Object{{"uid", "s1"}};
  q.Project = Object{{"type", 1}, {"uid", 1}, {"value", 1}};
  auto text = json::Marshal(q);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, R"({"filter":{"uid":"s1"},"project":{"type":1,"uid":1,"value":1}})");
}

TEST(QueryOption, EmptyOmitsEverything) {
  auto text = json::Marshal(QueryOption{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{}");
}

TEST(QueryOption, PresentZeroAndFalseAreWrittenInFieldOrder) {
  QueryOption q;
  q.Limit = 0;
  q.Skip = 0;
  q.Sort = {{"id", -1}};
  q.WithCount = false;
  q.WithoutBody = false;
  q.HasForeignKey = false;
  q.QueryLookupList = {Object{{"from", "m"}}};
  q.SortFirst = false;
  q.Pipeline = json::Array{};
  q.GroupFields = Object{{"t", Object{{"$sum", 1}}}};
  q.GroupBy = Object{{"m", "$model"}};
  auto v = json::ToValue(q);
  std::string keys;
  // Filter and Project are never set here, so they are the only two keys missing from the list;
  // the rest follow the order of Fields().
  for (const auto& m : *v.GetObject()) keys += m.key + ",";
  EXPECT_EQ(
      keys,
      "limit,skip,sort,withCount,withoutBody,groupFields,groupBy,hasForeignKey,queryLookupList,sortFirst,pipeline,");
  auto text = json::Marshal(q);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"limit":0,"skip":0,"sort":{"id":-1},"withCount":false,"withoutBody":false,"groupFields":{"t":{"$sum":1}},)"
      R"("groupBy":{"m":"$model"},"hasForeignKey":false,"queryLookupList":[{"from":"m"}],"sortFirst":false,"pipeline":[]})");
}

TEST(QueryOption, Decodes) {
  QueryOption q;
  auto r = json::Unmarshal(R"({"limit":10,"sort":{"name":1},"filter":{"a":1},"withCount":true})", q);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(q.Limit, 10);
  // "skip" is not in the text, so the optional stays empty rather than becoming zero.
  EXPECT_FALSE(q.Skip);
  EXPECT_EQ(q.Sort.at("name"), 1);
  EXPECT_EQ(q.WithCount, true);
  EXPECT_FALSE(q.WithoutBody);
  EXPECT_EQ(q.Filter.size(), 1u);
}

}  // namespace
}  // namespace dravik::service::mongodb
