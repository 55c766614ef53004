/*
 * Checks the conversions in both directions. A mixed Object must keep its kinds, BSON types and
 * key order through ObjectToBson and ObjectFromBson, and Times must be floored to milliseconds.
 * BSON types with no Value kind must decode to the readable forms the header lists. NUL keys and
 * non-Objects must be refused, while a NUL inside text survives.
 */
#include "service/init/mongodb/bson_value.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace dravik::service::mongodb {
namespace {

using json::ObjectId;
using json::Time;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Builds a Time from microseconds, finer than the milliseconds BSON stores.
Time At(int64_t us) { return Time(microseconds(us)); }

// A fixed ObjectId, parsed from hex and assumed valid.
ObjectId Oid() { return *ObjectId::FromHex("5f1a2b3c4d5e6f7081920a0b"); }

std::vector<std::string> Keys(const Object& o) {
  std::vector<std::string> out;
  for (const auto& m : o) out.push_back(m.key);
  return out;
}

// A missing key gives BSON_TYPE_EOD, which never equals an expected type, so a lost member fails
// the check.
bson_type_t TypeOf(const bson_t& doc, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, &doc, key) ? bson_iter_type(&it) : BSON_TYPE_EOD;
}

TEST(Bson, RoundTripKeepsKindsAndOrder) {
  // "z" comes first, and inside "doc" "y" comes before "x", so any sorting of keys would break the
  // Keys comparisons. The plain 1 must come out as INT64.
  const Object in{{"z", 1},
                  {"a", 2.5},
                  {"s", "text"},
                  {"b", true},
                  {"n", nullptr},
                  {"big", int64_t{1} << 40},
                  {"oid", Oid()},
                  {"t", At(1'600'000'000'123'000)},
                  {"list", Array{1, "x", Object{{"_id", "k"}}}},
                  {"doc", Object{{"y", 1}, {"x", Array{}}}},
                  {"empty", Object{}}};
  auto doc = ObjectToBson(in);
  ASSERT_TRUE(doc) << doc.error().Text();
  struct Case {
    const char* key;
    bson_type_t type;
  };
  for (const Case& c : std::vector<Case>{{"z", BSON_TYPE_INT64},
                                         {"a", BSON_TYPE_DOUBLE},
                                         {"s", BSON_TYPE_UTF8},
                                         {"b", BSON_TYPE_BOOL},
                                         {"n", BSON_TYPE_NULL},
                                         {"big", BSON_TYPE_INT64},
                                         {"oid", BSON_TYPE_OID},
                                         {"t", BSON_TYPE_DATE_TIME},
                                         {"list", BSON_TYPE_ARRAY},
                                         {"doc", BSON_TYPE_DOCUMENT}}) {
    SCOPED_TRACE(c.key);
    // The first * unwraps the Result, the second the BSON handle.
    EXPECT_EQ(TypeOf(**doc, c.key), c.type);
  }
  const Object out = ObjectFromBson(**doc);
  EXPECT_EQ(out, in);
  EXPECT_EQ(Keys(out), Keys(in));
  EXPECT_EQ(Keys(*out.Find("doc")->GetObject()), (std::vector<std::string>{"y", "x"}));
}

TEST(Bson, TimesAreMilliseconds) {
  struct Case {
    const char* name;
    int64_t us;
    int64_t want_ms;
  };
  // Values are floored toward negative infinity: 1999 µs stores 1 ms, and -1 µs stores -1 ms.
  // Reading back gives want_ms * 1000 µs, so the part below a millisecond is lost.
  for (const Case& c : std::vector<Case>{
           {"exact", 1'000'000, 1'000}, {"rounded down", 1'999, 1}, {"before the epoch", -1, -1}, {"epoch", 0, 0}}) {
    SCOPED_TRACE(c.name);
    auto doc = ObjectToBson(Object{{"t", At(c.us)}});
    ASSERT_TRUE(doc);
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc->get(), "t"));
    EXPECT_EQ(bson_iter_date_time(&it), c.want_ms);
    EXPECT_EQ(*ObjectFromBson(**doc).Find("t"), Value(At(c.want_ms * 1000)));
  }
}

TEST(Bson, OtherTypesDecodeReadably) {
  // The document is built with libbson macros directly, since no Value kind writes these BSON
  // types.
  internal::BsonPtr doc = internal::NewBson();
  BSON_APPEND_INT32(doc.get(), "i32", -7);
  bson_decimal128_t dec;
  ASSERT_TRUE(bson_decimal128_from_string("1.50", &dec));
  BSON_APPEND_DECIMAL128(doc.get(), "dec", &dec);
  // These 4 bytes encode to 8 base64 characters ending in "==".
  const uint8_t bytes[] = {'h', 'i', '!', 0xff};
  BSON_APPEND_BINARY(doc.get(), "bin", BSON_SUBTYPE_BINARY, bytes, sizeof bytes);
  BSON_APPEND_REGEX(doc.get(), "re", "^a.*", "i");
  BSON_APPEND_TIMESTAMP(doc.get(), "ts", 100, 3);
  BSON_APPEND_CODE(doc.get(), "code", "function(){}");
  BSON_APPEND_SYMBOL(doc.get(), "sym", "s");
  BSON_APPEND_UNDEFINED(doc.get(), "undef");
  BSON_APPEND_MINKEY(doc.get(), "min");
  BSON_APPEND_MAXKEY(doc.get(), "max");
  const Object out = ObjectFromBson(*doc);
  struct Case {
    const char* key;
    Value want;
  };
  // An int32 comes back widened to int64, and BSON_SUBTYPE_BINARY reads back as Subtype 0.
  for (const Case& c : std::vector<Case>{
           {"i32", int64_t{-7}},
           {"dec", "1.50"},
           {"bin", Object{{"Subtype", 0}, {"Data", "aGkh/w=="}}},
           {"re", Object{{"Pattern", "^a.*"}, {"Options", "i"}}},
           {"ts", Object{{"T", 100}, {"I", 3}}},
           {"code", "function(){}"},
           {"sym", "s"},
           {"undef", nullptr},
           {"min", nullptr},
           {"max", nullptr},
       }) {
    SCOPED_TRACE(c.key);
    const Value* got = out.Find(c.key);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Bson, RefusesWhatBsonCannotCarry) {
  struct Case {
    const char* name;
    Value in;
    std::string want;
  };
  // The nested NUL sits inside an object inside an array, and is caught because every AppendValue
  // checks its own key.
  const std::vector<Case> cases = {
      {"NUL in a key", Object{{std::string("a\0b", 3), 1}}, "BSON element key cannot contain null bytes"},
      {"NUL in a nested key", Object{{"a", Array{Object{{std::string("\0", 1), 1}}}}},
       "BSON element key cannot contain null bytes"},
      {"not a document", Value(Array{1}), "cannot transform type array to a BSON Document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ValueToBson(c.in);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().Text(), c.want);
  }
}

TEST(Bson, TextMayHoldNul) {
  // Text is written and read with explicit lengths, so the NUL byte and the "b" after it survive.
  const Object in{{"s", std::string("a\0b", 3)}};
  auto doc = ObjectToBson(in);
  ASSERT_TRUE(doc);
  EXPECT_EQ(ObjectFromBson(**doc), in);
}

}  // namespace
}  // namespace dravik::service::mongodb
