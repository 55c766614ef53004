/*
 * Checks the three key walkers from keys.h by parsing each case's input from JSON text, running a
 * walker on it, and comparing the result with parsed expected JSON. Some cases also compare the
 * input afterwards. The cases check that ConvertKeyUnderlineID renames "_id" to "id" at every
 * depth in place, and that ConvertKeyID renames only a top-level "id" to "_id" and turns nested
 * store keys back. They check that RemoveEmptyOrNilArray drops conditions with an empty or null
 * "$in", renames keys ending in "Id" and builds new lists. Each table-driven test labels its rows
 * with SCOPED_TRACE, so a failure names the row.
 */
#include "service/init/mongodb/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/util/json/json.h"

namespace dravik::service::mongodb {
namespace {

using json::Array;
using json::Object;

// A value from JSON text (numbers become doubles, which the walkers never look at).
Value J(std::string_view text) {
  // Parses into a fresh value; a parse failure is reported as a non-fatal test failure showing the
  // text, and the value is still returned so the test goes on.
  Value v;
  auto r = json::Unmarshal(text, v);
  EXPECT_TRUE(r) << text;
  return v;
}

// Member keys in their stored order, used to check that a rename keeps a key's position; a value
// that is not a map gives an empty list.
std::vector<std::string> Keys(const Value& v) {
  std::vector<std::string> out;
  if (const Object* o = v.GetObject())
    for (const auto& m : *o) out.push_back(m.key);
  return out;
}

// One table row: `want` is compared with the walker's result, and `want_in` with the input
// afterwards only when it is non-empty, so an empty string means the input is not checked.
struct Case {
  std::string name;
  std::string in;
  std::string want;          // the returned value
  std::string want_in = "";  // the given value afterwards, when it is checked
};

// Each row checks that the returned reference is the argument itself and that it equals `want`.
// The two "_id"/"id" rows show that the "_id" value survives under "id" whichever key comes first,
// and the last row shows that only the exact key "_id" is renamed.
TEST(ConvertKeyUnderlineID, Cases) {
  const std::vector<Case> cases = {
      {"nested maps and lists", R"({"_id":"a","items":[{"_id":"b"}]})", R"({"id":"a","items":[{"id":"b"}]})"},
      {"_id wins over id", R"({"_id":1,"id":2})", R"({"id":1})"},
      {"id before _id", R"({"id":2,"_id":1})", R"({"id":1})"},
      {"deep", R"({"a":{"b":[[{"_id":"x","c":{"_id":"y"}}]]}})", R"({"a":{"b":[[{"id":"x","c":{"id":"y"}}]]}})"},
      {"list at the top", R"([{"_id":1},{"x":{"_id":2}},3])", R"([{"id":1},{"x":{"id":2}},3])"},
      {"leaf", R"("_id")", R"("_id")"},
      {"null", "null", "null"},
      {"similar keys stay", R"({"_idx":1,"x_id":2,"ID":3,"_ID":4})", R"({"_idx":1,"x_id":2,"ID":3,"_ID":4})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value v = J(c.in);
    Value& out = ConvertKeyUnderlineID(v);
    EXPECT_EQ(&out, &v);  // the same value, changed in place
    EXPECT_EQ(v, J(c.want));
  }
}

// After one pass "id" sits where "_id" stood, between "a" and "b"; a second pass on that result
// must change nothing, since no "_id" is left.
TEST(ConvertKeyUnderlineID, KeepsOrderAndIsIdempotent) {
  Value v = J(R"({"a":1,"_id":"x","b":2})");
  ConvertKeyUnderlineID(v);
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"a", "id", "b"}));
  const Value once = v;
  ConvertKeyUnderlineID(v);
  EXPECT_EQ(v, once);
}

// At the top of a map only "id" becomes "_id", winning over an existing "_id"; below the top, and
// inside lists even at the top, "_id" becomes "id" and wins over "id". Each result must also equal
// the input afterwards, so the change is made in place.
TEST(ConvertKeyID, Cases) {
  const std::vector<Case> cases = {
      {"top id, nested store keys", R"({"id":"a","owner":{"_id":"b","id":"c"}})", R"({"_id":"a","owner":{"id":"b"}})"},
      {"list of maps is converted store to platform", R"([{"id":"a"}])", R"([{"id":"a"}])"},
      {"list with store keys", R"([{"_id":"a"}])", R"([{"id":"a"}])"},
      {"moved value converted too", R"({"id":{"_id":"x"}})", R"({"_id":{"id":"x"}})"},
      {"id wins over _id", R"({"_id":1,"id":2})", R"({"_id":2})"},
      {"no id", R"({"name":"x"})", R"({"name":"x"})"},
      {"nested id stays", R"({"a":{"id":1}})", R"({"a":{"id":1}})"},
      {"leaf", "5", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value v = J(c.in);
    EXPECT_EQ(ConvertKeyID(v), J(c.want));
    EXPECT_EQ(v, J(c.want));
  }
}

// The renamed key keeps its position among its siblings.
TEST(ConvertKeyID, RenamesInPlace) {
  Value v = J(R"({"a":1,"id":"x","b":2})");
  ConvertKeyID(v);
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"a", "_id", "b"}));
}

// A map holding "$in" with an empty or null list collapses to the sentinel text, and a member
// whose value collapses, is the sentinel text, or is an emptied "$or" or "$and" is dropped. Keys
// ending in "Id" become "<prefix>._id" and "id" becomes "_id", while the elements of a "$in" list
// are not walked.
TEST(RemoveEmptyOrNilArray, Cases) {
  // The text a collapsed map becomes; it is written as JSON, so J parses it into a string value.
  const std::string sentinel = R"("dropBadValueEmptyArray")";
  const std::vector<Case> cases = {
      {"condition with empty $in dropped", R"({"modelId":{"$in":[]},"name":"x"})", R"({"name":"x"})",
       R"({"name":"x"})"},
      {"$in alone", R"({"$in":[]})", sentinel},
      {"null $in", R"({"$in":null})", sentinel},
      {"emptied $or element left out", R"({"$or":[{"a":{"$in":[]}},{"b":1}]})", R"({"$or":[{"b":1}]})"},
      {"emptied $or removed", R"({"$or":[{"a":{"$in":[]}},{"b":{"$in":null}}],"c":1})", R"({"c":1})"},
      {"$in with a list untouched, id moved", R"({"$in":["x"],"id":5})", R"({"$in":["x"],"_id":5})"},
      {"$in not walked", R"({"a":{"$in":[{"id":1},{"$in":[]}]}})", R"({"a":{"$in":[{"id":1},{"$in":[]}]}})"},
      {"$in with another value untouched", R"({"a":{"$in":"x"}})", R"({"a":{"$in":"x"}})"},
      {"modelId", R"({"modelId":"m"})", R"({"model._id":"m"})"},
      {"Id alone", R"({"Id":"m"})", R"({"._id":"m"})"},
      {"lower-case id suffix stays", R"({"modelid":"m","x._id":1,"_id":2})", R"({"modelid":"m","x._id":1,"_id":2})"},
      {"id and _id: id wins", R"({"_id":1,"id":2})", R"({"_id":2})"},
      {"id and _id: id first", R"({"id":2,"_id":1})", R"({"_id":2})"},
      {"empty $and removed", R"({"$and":[],"a":1})", R"({"a":1})"},
      {"emptied $and removed, not the sentinel", R"({"$and":[{"x":{"$in":[]}}]})", "{}"},
      {"empty plain list kept", R"({"tags":[]})", R"({"tags":[]})"},
      {"list element with empty $in becomes the sentinel", R"([{"$in":[]},{"a":1}])",
       R"(["dropBadValueEmptyArray",{"a":1}])"},
      {"empty maps left out of a list", R"([{},1,{"a":{"$in":[]}},null])", "[1,null]"},
      {"nested lists", R"({"$or":[[{"aId":1}],[]]})", R"({"$or":[[{"a._id":1}],[]]})"},
      {"renamed inside operators", R"({"$and":[{"userId":{"$eq":"u"}},{"id":"r"}]})",
       R"({"$and":[{"user._id":{"$eq":"u"}},{"_id":"r"}]})"},
      {"sentinel text as a value is dropped", R"({"a":"dropBadValueEmptyArray","b":1})", R"({"b":1})"},
      {"entries before $in stay changed", R"({"id":1,"$in":[],"bId":2})", sentinel, R"({"_id":1,"$in":[],"bId":2})"},
      {"leaf", "7", "7"},
      {"null", "null", "null"},
  };
  // Only rows with `want_in` check the input: in the row with "id", "$in" and "bId", the input
  // already has "_id" while "bId", after the empty "$in", is left as it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value v = J(c.in);
    EXPECT_EQ(RemoveEmptyOrNilArray(v), J(c.want));
    if (!c.want_in.empty()) {
      EXPECT_EQ(v, J(c.want_in));
    }
  }
}

// A second pass over a first pass's result must return an equal value; walking `copy` keeps `once`
// itself from being changed by the in-place renames.
TEST(RemoveEmptyOrNilArray, TwiceChangesNothing) {
  for (const char* in :
       {R"({"modelId":{"$in":["a"]},"$or":[{"id":1},{"xId":{"$gt":1}}]})", R"([{"aId":[{"bId":1}]},{"$in":[]}])"}) {
    SCOPED_TRACE(in);
    Value v = J(in);
    Value once = RemoveEmptyOrNilArray(v);
    Value copy = once;
    EXPECT_EQ(RemoveEmptyOrNilArray(copy), once);
  }
}

// "modelId" becomes "model._id" and "id" becomes "_id", each at the position the old key held.
TEST(RemoveEmptyOrNilArray, RenamesWhereTheKeyStands) {
  Value v = J(R"({"a":1,"modelId":2,"b":3,"id":4})");
  Value out = RemoveEmptyOrNilArray(v);
  EXPECT_EQ(Keys(out), (std::vector<std::string>{"a", "model._id", "b", "_id"}));
}

// The returned lists are built anew, so elements that collapse to the sentinel appear only in the
// result, while maps inside the caller's lists are renamed in place.
TEST(RemoveEmptyOrNilArray, ListsAreNewButTheirMapsChangeInPlace) {
  Value v = J(R"([{"aId":1},{"$in":[]},[{"$in":[]}]])");
  Value out = RemoveEmptyOrNilArray(v);
  EXPECT_EQ(out, J(R"([{"a._id":1},"dropBadValueEmptyArray",["dropBadValueEmptyArray"]])"));
  // The caller's list keeps its elements; its maps were sanitised in place.
  EXPECT_EQ(v, J(R"([{"a._id":1},{"$in":[]},[{"$in":[]}]])"));
}

}  // namespace
}  // namespace dravik::service::mongodb
