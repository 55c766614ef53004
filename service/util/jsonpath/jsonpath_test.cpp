/*
 * Checks Get against one parsed document. Each case gives a path with its expected Exists, type
 * and String text, covering keys holding "#" and "$", array indexes in and out of range, a
 * non-digit index, a found null, large and negative numbers, object text, a digit key on an object
 * and paths through a scalar. The closing checks show that Typed returns numbers as doubles at
 * every depth.
 */
#include "service/util/jsonpath/jsonpath.h"

#include <gtest/gtest.h>

#include "service/util/json/json.h"

namespace dravik::service::jsonpath {
namespace {

TEST(JsonPath, FindsByDottedKeysAndIndexes) {
  auto doc = json::Parse(R"({"#project":"p1","a":5,"b":{"#$dev":{"id":"dev7","_tableName":"node"}},
      "l":[10,{"x":"y"}],"n":null,"f":1.5,"big":1e21,"neg":-3,"t":true,"o":{"z":1,"a":[1]},"0":"zero"})");
  ASSERT_TRUE(doc);
  struct Case {
    const char* path;
    bool exists;
    Lookup::Type type;
    const char* text;
  };
  using T = Lookup::Type;
  const Case cases[] = {
      {"#project", true, T::kString, "p1"},
      {"a", true, T::kNumber, "5"},
      {"b.#$dev.id", true, T::kString, "dev7"},
      {"l.0", true, T::kNumber, "10"},
      {"l.1.x", true, T::kString, "y"},
      {"l.2", false, T::kNull, ""},
      {"l.x", false, T::kNull, ""},
      {"n", true, T::kNull, ""},
      {"f", true, T::kNumber, "1.5"},
      {"big", true, T::kNumber, "1000000000000000000000"},
      {"neg", true, T::kNumber, "-3"},
      {"t", true, T::kTrue, "true"},
      {"o", true, T::kJSON, R"({"a":[1],"z":1})"},
      {"0", true, T::kString, "zero"},
      {"missing", false, T::kNull, ""},
      {"a.b", false, T::kNull, ""},
      {"", false, T::kNull, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Lookup r = Get(*doc, c.path);
    EXPECT_EQ(r.Exists(), c.exists);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.String(), c.text);
  }
  EXPECT_EQ(Get(*doc, "a").Typed(), Value(5.0));
  // Value equality is strict about kinds, so these doubles show that Typed converted the ints 1
  // inside both the list and the object.
  EXPECT_EQ(Get(*doc, "o").Typed(), Value(json::Object{{"a", json::Array{1.0}}, {"z", 1.0}}));
  EXPECT_TRUE(Get(*doc, "n").Typed().IsNull());
  EXPECT_EQ(Get(*doc, "t").Typed(), Value(true));
}

}  // namespace
}  // namespace dravik::service::jsonpath
