/*
 * Checks that DeepCopy yields an equal but independent value, and that InterfaceListToStringList
 * keeps only texts and object ids, in order.
 */
#include "service/util/formatx/formatx.h"

#include <gtest/gtest.h>

namespace dravik::service::formatx {
namespace {

using json::Array;
using json::Object;

TEST(DeepCopy, ChangesToTheCopyLeaveTheSource) {
  const Value src = Object{{"m", Object{{"k", 1}}}, {"l", Array{Object{{"x", "y"}}, 2}}, {"s", "t"}};
  Value copy = DeepCopy(src);
  EXPECT_EQ(copy, src);
  (*copy.Find("m")->GetObject())["k"] = 2;
  copy.Find("l")->GetArray()->at(0).GetObject()->Set("x", "changed");
  copy.Find("l")->GetArray()->push_back(3);
  EXPECT_EQ(*src.Find("m")->Find("k"), Value(1));
  EXPECT_EQ(src.Find("l")->GetArray()->size(), 2u);
  EXPECT_EQ(*src.Find("l")->GetArray()->at(0).Find("x"), Value("y"));
}

TEST(InterfaceListToStringList, KeepsTextsAndIds) {
  const auto id = json::ObjectId::FromHex("5f1a2b3c4d5e6f7081920a0b");
  // Of seven elements only the two texts and the id remain; the number, null, map and list are
  // dropped.
  const Array list{"a", 1, *id, nullptr, Object{{"k", "v"}}, Array{"x"}, "b"};
  EXPECT_EQ(InterfaceListToStringList(list), (std::vector<std::string>{"a", "5f1a2b3c4d5e6f7081920a0b", "b"}));
  EXPECT_TRUE(InterfaceListToStringList({}).empty());
}

}  // namespace
}  // namespace dravik::service::formatx
