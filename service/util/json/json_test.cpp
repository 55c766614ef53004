#include "service/util/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dravik::service::json {
namespace {

std::string M(const Value& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? *r : "<error>";
}

Value P(std::string_view text) {
  auto r = Parse(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().Text());
  return r ? *r : Value();
}

TEST(Marshal, SortsKeysByBytes) {
  Object o{{"b", 1}, {"a", 2}, {"C", 3}, {"é", 4}, {"", 5}};
  EXPECT_EQ(M(o), R"({"":5,"C":3,"a":2,"b":1,"é":4})");
  Object nested{{"z", Object{{"y", 1}, {"x", Array{Object{{"b", 1}, {"a", 2}}}}}}};
  EXPECT_EQ(M(nested), R"({"z":{"x":[{"a":2,"b":1}],"y":1}})");
}

TEST(Marshal, EscapesStrings) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a<b", R"("a\u003cb")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\u0008\u000c")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x7f", "\"\x7f\""},
      {"汉字", "\"汉字\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xfe!", R"("bad\ufffd\ufffd!")"},
      {"\xe6\xb1", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(M(Value(c.in)), c.want) << c.in;
}

TEST(Marshal, NumbersInShortestForm) {
  struct Case {
    Value v;
    const char* want;
  };
  const Case cases[] = {
      {3.0, "3"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
      {1152921504606846976.0, "1152921504606847000"},  // 2^60: shortest digits, then zeros
      {123456789012345678901.0, "123456789012345680000"},
      {-2.5e-5, "-0.000025"},
      {0.000123, "0.000123"},
      {-1e-7, "-1e-7"},
      {5e-324, "5e-324"},
      {-1.5e300, "-1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {42, "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(M(c.v), c.want);
}

TEST(Marshal, RefusesNaNAndInfinities) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    auto r = Marshal(Value(Array{1, Object{{"x", d}}}));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("unsupported value"), std::string::npos);
  }
}

TEST(Marshal, ListsAreNullUntilGiven) {
  List<std::string> never;
  EXPECT_EQ(*Marshal(never), "null");
  EXPECT_EQ(*Marshal(List<std::string>{"a"}), R"(["a"])");
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"[]", "[]"}, {"null", "null"}, {R"(["x","y"])", R"(["x","y"])"}}) {
    List<std::string> decoded{"old"};
    ASSERT_TRUE(DecodeFrom(*Parse(text), decoded, "f")) << text;
    EXPECT_EQ(*Marshal(decoded), want) << text;
  }
}

TEST(Marshal, OtherKinds) {
  EXPECT_EQ(M(Value()), "null");
  EXPECT_EQ(M(Array{true, false, nullptr}), "[true,false,null]");
  EXPECT_EQ(M(Object()), "{}");
  EXPECT_EQ(M(Array()), "[]");
  auto id = ObjectId::FromHex("5f1a2b3c4d5e6f7081920a0b");
  ASSERT_TRUE(id);
  EXPECT_EQ(M(*id), R"("5f1a2b3c4d5e6f7081920a0b")");
  // 2021-06-01 08:00:00.5 in UTC+8 (the test's zone)
  const Time t{std::chrono::seconds(1622505600) + std::chrono::milliseconds(500)};
  EXPECT_EQ(M(t), R"("2021-06-01T08:00:00.5+08:00")");
  EXPECT_EQ(M(Time{std::chrono::seconds(1622505600)}), R"("2021-06-01T08:00:00+08:00")");
}

TEST(MarshalIndent, LaysOutLikeTheStandardWriter) {
  Value v = Object{{"b", Array{1, 2}}, {"a", Object()}, {"c", Array()}, {"d", Object{{"x", "y,z:{"}}}};
  auto r = MarshalIndent(v, "", " ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "{\n \"a\": {},\n \"b\": [\n  1,\n  2\n ],\n \"c\": [],\n \"d\": {\n  \"x\": \"y,z:{\"\n }\n}");
  EXPECT_EQ(*MarshalIndent(Value(5), "", " "), "5");
  EXPECT_EQ(*MarshalIndent(Value(Array{1}), ">", "\t"), "[\n>\t1\n>]");
}

TEST(Parse, NumbersBecomeFloats) {
  const Value v = P(R"({"n":3,"big":9007199254740993,"neg":-0,"f":1.5e2,"tiny":1e-400})");
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(*v.Find("n"), Value(3.0));
  EXPECT_TRUE(v.Find("n")->IsDouble());
  EXPECT_EQ(*v.Find("big"), Value(9007199254740992.0));
  EXPECT_TRUE(std::signbit(*v.Find("neg")->GetDouble()));
  EXPECT_EQ(*v.Find("f"), Value(150.0));
  EXPECT_EQ(*v.Find("tiny"), Value(0.0));
  EXPECT_EQ(M(v), R"({"big":9007199254740992,"f":150,"n":3,"neg":-0,"tiny":0})");
}

TEST(Parse, KindsAndOrder) {
  const Value v = P(R"( {"s":"a\u003c\ud83d\ude00\n","t":true,"f":false,"z":null,"a":[1,{"k":[]}],"e":{}} )");
  const Object& o = *v.GetObject();
  ASSERT_EQ(o.size(), 6u);
  EXPECT_EQ(o.members()[0].key, "s");
  EXPECT_EQ(o.members()[5].key, "e");
  EXPECT_EQ(*v.Find("s"), Value("a<\xf0\x9f\x98\x80\n"));
  EXPECT_EQ(*v.Find("t"), Value(true));
  EXPECT_TRUE(v.Find("z")->IsNull());
  EXPECT_EQ(*v.Find("a"), Value(Array{1.0, Object{{"k", Array()}}}));
  EXPECT_EQ(P("\"\\u0000\""), Value(std::string(1, '\0')));
}

TEST(Parse, RepeatedKeyTakesTheLastValue) {
  const Value v = P(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(v.GetObject()->size(), 2u);
  EXPECT_EQ(*v.Find("a"), Value(3.0));
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k7\":\"last\"}";
  const Value w = P(big);
  EXPECT_EQ(w.GetObject()->size(), 100u);
  EXPECT_EQ(*w.Find("k7"), Value("last"));
  EXPECT_EQ(w.GetObject()->members()[7].key, "k7");
}

// Containers of one depth are built one after the other in the same scratch lists.
TEST(Parse, SiblingsKeepTheirOwnMembers) {
  const Value v = P(R"([{"b":1,"a":[2,{"d":3,"d":4,"c":5}],"b":6},{"z":[]},[7,[8],9],{},"x"])");
  const Array& a = *v.GetArray();
  ASSERT_EQ(a.size(), 5u);
  const Object& first = *a[0].GetObject();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first.members()[0].key, "b");
  EXPECT_EQ(first.members()[0].value, Value(6.0));
  EXPECT_EQ(first.members()[1].key, "a");
  const Object& inner = *first.members()[1].value.GetArray()->at(1).GetObject();
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner.members()[0].key, "d");
  EXPECT_EQ(inner.members()[0].value, Value(4.0));
  EXPECT_EQ(inner.members()[1].key, "c");
  EXPECT_EQ(a[1], Value(Object{{"z", Array()}}));
  EXPECT_EQ(a[2], Value(Array{7.0, Array{8.0}, 9.0}));
  EXPECT_EQ(a[3], Value(Object()));
  EXPECT_EQ(a[4], Value("x"));
}

// Short lists are copied out of the scratch lists, long ones (from 1 MiB) handed over whole.
TEST(Parse, ShortAndLongContainers) {
  for (const int n : {3, 40000}) {
    SCOPED_TRACE(n);
    std::string text = "[{";
    for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k1\":\"last\"},[";
    for (int i = 0; i < n; ++i) text += std::to_string(i) + ",";
    text += "\"end\"],{\"after\":[1]}]";
    const Value v = P(text);
    const Array& a = *v.GetArray();
    ASSERT_EQ(a.size(), 3u);
    const Object& o = *a[0].GetObject();
    ASSERT_EQ(o.size(), static_cast<size_t>(n));
    EXPECT_EQ(o.members()[1].key, "k1");
    EXPECT_EQ(o.members()[1].value, Value("last"));
    EXPECT_EQ(o.members()[n - 1].key, "k" + std::to_string(n - 1));
    EXPECT_EQ(o.members()[n - 1].value, Value(static_cast<double>(n - 1)));
    const Array& list = *a[1].GetArray();
    ASSERT_EQ(list.size(), static_cast<size_t>(n) + 1);
    EXPECT_EQ(list[n - 1], Value(static_cast<double>(n - 1)));
    EXPECT_EQ(list[n], Value("end"));
    EXPECT_EQ(a[2], Value(Object{{"after", Array{1.0}}}));
  }
}

TEST(Parse, BadInputIsAnError) {
  const std::string deep_ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string too_deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string name, text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"blank", "   "},
      {"truncated", R"({"a":)"},
      {"trailing", "{} x"},
      {"two values", "1 2"},
      {"bare word", "abc"},
      {"single quotes", "{'a':1}"},
      {"trailing comma", "[1,]"},
      {"control char in string", "\"a\x01\""},
      {"invalid utf-8", "\"\xff\""},
      {"lone surrogate", R"("\ud800")"},
      {"lone low surrogate", R"(["a\ud66d\ude00"])"},
      {"lone low surrogate in a key", R"({"\udc00":1})"},
      {"number too large", "1e400"},
      {"negative too large", "-1e999"},
      {"nan", "NaN"},
      {"leading zero", "01"},
      {"too deep", too_deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text().rfind("json: ", 0), 0u) << r.error().Text();
  }
  auto r = Parse(deep_ok);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(M(*r), deep_ok);
}

struct Table {
  std::string ID, Name, Title;
  static constexpr auto Fields() {
    return std::make_tuple(F("id", &Table::ID), F("name", &Table::Name), F("title", &Table::Title));
  }
};

struct Settings {
  Table table;
  std::string SelectTyp;
  Value Query;
  std::optional<int64_t> Limit;
  std::vector<std::string> Tags;
  std::map<std::string, int> Counts;
  uint16_t Port = 0;
  std::string Password;
  std::string Addr;
  static constexpr auto Fields() {
    return std::make_tuple(F("table", &Settings::table), F("selectType", &Settings::SelectTyp),
                           F("query", &Settings::Query), F("limit", &Settings::Limit, kOmitEmpty),
                           F("tags", &Settings::Tags, kOmitEmpty), F("counts", &Settings::Counts, kOmitEmpty),
                           F("port", &Settings::Port), F("Password", &Settings::Password, kSecret),
                           F("Addr", &Settings::Addr, kSecretURI));
  }
};

// A member left out of Fields() is caught at compile time, whatever the members' types.
struct Forgetful {
  std::string Listed;
  std::optional<int64_t> Forgotten;
  static constexpr auto Fields() { return std::make_tuple(F("listed", &Forgetful::Listed)); }
};
struct NestedAndLists {
  Table table;
  List<Table> tables;
  std::map<std::string, Value> extra;
  static constexpr auto Fields() {
    return std::make_tuple(F("table", &NestedAndLists::table), F("tables", &NestedAndLists::tables),
                           F("extra", &NestedAndLists::extra));
  }
};
// One member listed twice under two names, another left out: the counts agree, the record does
// not.
struct ListedTwice {
  std::string Username;
  std::string Password;
  static constexpr auto Fields() {
    return std::make_tuple(F("Username", &ListedTwice::Username), F("Password", &ListedTwice::Username));
  }
};
// Two members under one JSON name, as the decoder compares names: the second would never be read.
struct OneNameTwice {
  std::string Host;
  std::string HostName;
  static constexpr auto Fields() {
    return std::make_tuple(F("host", &OneNameTwice::Host), F("HOST", &OneNameTwice::HostName));
  }
};
// Not an aggregate: its members cannot be counted.
class NotAggregate {
 public:
  explicit NotAggregate(std::string name) : Name(std::move(name)) {}
  std::string Name;
  static constexpr auto Fields() { return std::make_tuple(F("name", &NotAggregate::Name)); }
};
static_assert(!FieldsDistinct<ListedTwice>() && !DeclaresEveryMember<ListedTwice>());
static_assert(!FieldsDistinct<OneNameTwice>() && !DeclaresEveryMember<OneNameTwice>());
static_assert(FieldsDistinct<NotAggregate>() && !DeclaresEveryMember<NotAggregate>());
static_assert(FieldsDistinct<Forgetful>());
static_assert(DeclaresEveryMember<Table>());
static_assert(DeclaresEveryMember<Settings>());
static_assert(DeclaresEveryMember<NestedAndLists>());
static_assert(!DeclaresEveryMember<Forgetful>());
// Each fault alone: a name used twice leaves no member out, and a member listed twice may.
static_assert(NamesEveryMember<OneNameTwice>() && !NamesEveryMember<ListedTwice>());
static_assert(!NamesEveryMember<Forgetful>() && NamesEveryMember<Table>());

TEST(Records, DecodeByNameWithoutRegardToCase) {
  Settings s;
  ASSERT_TRUE(Unmarshal(R"({"TABLE":{"ID":"t1","Name":"n"},"selecttype":"报警相关统计","Query":{"a":1},
      "limit":5,"tags":["x"],"counts":{"k":2},"port":8080,"unknown":1})",
                        s));
  EXPECT_EQ(s.table.ID, "t1");
  EXPECT_EQ(s.table.Name, "n");
  EXPECT_EQ(s.SelectTyp, "报警相关统计");
  EXPECT_EQ(s.Query, Value(Object{{"a", 1.0}}));
  EXPECT_EQ(s.Limit, 5);
  EXPECT_EQ(s.Tags, std::vector<std::string>{"x"});
  EXPECT_EQ(s.Counts.at("k"), 2);
  EXPECT_EQ(s.Port, 8080);

  // The exact name wins over one that differs only in case, whatever the order.
  Settings t;
  ASSERT_TRUE(Unmarshal(R"({"selectType":"a","SELECTTYPE":"b"})", t));
  EXPECT_EQ(t.SelectTyp, "b");
  ASSERT_TRUE(Unmarshal(R"({"limit":null})", t));
  EXPECT_FALSE(t.Limit.has_value());
}

TEST(Records, DecodeTypeErrors) {
  struct Case {
    const char* text;
  };
  const Case cases[] = {{R"({"selectType":5})"}, {R"({"port":70000})"}, {R"({"port":1.5})"},
                        {R"({"port":-1})"},      {R"({"table":"x"})"},  {R"([1])"},
                        {R"("text")"},           {R"({"tags":"x"})"},   {R"({"limit":1e300})"}};
  for (const auto& c : cases) {
    Settings s;
    auto r = Unmarshal(c.text, s);
    EXPECT_FALSE(r) << c.text;
    if (!r) {
      EXPECT_NE(r.error().Text().find("cannot unmarshal"), std::string::npos) << r.error().Text();
    }
  }
}

TEST(Records, TypeErrorTexts) {
  struct Case {
    const char* name;
    Value v;
    std::string_view type, field, want;
  };
  const Case cases[] = {
      {"array into a map", Value(Array{}), "map[string]interface {}", "",
       "json: cannot unmarshal array into value of type map[string]interface {}"},
      {"whole number", Value(int64_t{1}), "map[string]interface {}", "",
       "json: cannot unmarshal number 1 into value of type map[string]interface {}"},
      {"fraction into a field", Value(1.5), "int", "port",
       "json: cannot unmarshal number 1.5 into field port of type int"},
      {"text into a field", Value("x"), "bool", "Settings.on",
       "json: cannot unmarshal string into field Settings.on of type bool"},
      {"null", Value(), "string", "", "json: cannot unmarshal null into value of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TypeError(c.v, c.type, c.field).Text(), c.want);
  }
}

TEST(Records, EncodeInFieldOrderWithOmitEmpty) {
  Settings s;
  s.table.ID = "t<1>";
  s.SelectTyp = "x";
  s.Query = Object{{"b", 1}, {"a", 2}};
  EXPECT_EQ(*Marshal(s),
            R"({"table":{"id":"t\u003c1\u003e","name":"","title":""},"selectType":"x","query":{"a":2,"b":1},)"
            R"("port":0,"Password":"","Addr":""})");
  s.Limit = 0;  // present zero is written
  s.Password = "secret";
  s.Addr = "mongodb://root:pw@127.0.0.1:27017/db";
  const std::string plain = *Marshal(s);
  EXPECT_NE(plain.find(R"("limit":0)"), std::string::npos);
  EXPECT_NE(plain.find(R"("Password":"secret")"), std::string::npos);
  const std::string masked = *MarshalMasked(s);
  EXPECT_NE(masked.find(R"("Password":"******")"), std::string::npos);
  EXPECT_NE(masked.find(R"("Addr":"mongodb://root:******@127.0.0.1:27017/db")"), std::string::npos);
  s.Password.clear();
  s.Addr = "mongodb://127.0.0.1:27017";
  const std::string masked2 = *MarshalMasked(s);
  EXPECT_NE(masked2.find(R"("Password":"")"), std::string::npos);
  EXPECT_NE(masked2.find(R"("Addr":"mongodb://127.0.0.1:27017")"), std::string::npos);
}

TEST(Records, ToValueKeepsFieldOrder) {
  Settings s;
  s.SelectTyp = "x";
  const Value v = ToValue(s);
  const auto& ms = v.GetObject()->members();
  ASSERT_GE(ms.size(), 2u);
  EXPECT_EQ(ms[0].key, "table");
  EXPECT_EQ(ms[1].key, "selectType");
  EXPECT_FALSE(v.GetObject()->Contains("limit"));
}

TEST(ObjectIdTest, HexAndGenerate) {
  EXPECT_FALSE(ObjectId::FromHex("xyz"));
  EXPECT_FALSE(ObjectId::FromHex("5f1a2b3c4d5e6f7081920a0g"));
  EXPECT_EQ(ObjectId::FromHex("5F1A2B3C4D5E6F7081920A0B")->Hex(), "5f1a2b3c4d5e6f7081920a0b");
  const ObjectId a = ObjectId::Generate(), b = ObjectId::Generate();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.Hex().size(), 24u);
}

}  // namespace
}  // namespace dravik::service::json

namespace dravik::service::json {
namespace {

TEST(GoFormat, ValuesInTheirDefaultTextForm) {
  const Value v = Object{{"b", Array{1.0, "x", nullptr, true}}, {"a", Object{{"z", 1.5}, {"y", int64_t{7}}}}};
  EXPECT_EQ(Sprintf("%v", v), "map[a:map[y:7 z:1.5] b:[1 x <nil> true]]");
  EXPECT_EQ(Sprintf("%+v", v), "map[a:map[y:7 z:1.5] b:[1 x <nil> true]]");
  EXPECT_EQ(Sprintf("%v", Value()), "<nil>");
  EXPECT_EQ(Sprintf("%s", Value(Array{"a", 5.0})), "[a %!s(float64=5)]");
  EXPECT_EQ(Sprintf("%v", Value(Object())), "map[]");
  EXPECT_EQ(Sprintf("%v", Value(*ObjectId::FromHex("5f1a2b3c4d5e6f7081920a0b"))),
            "ObjectID(\"5f1a2b3c4d5e6f7081920a0b\")");
  EXPECT_EQ(Sprintf("%v", Value(Time{std::chrono::seconds(1622505600) + std::chrono::milliseconds(250)})),
            "2021-06-01 08:00:00.25 +0800 CST");
}

}  // namespace
}  // namespace dravik::service::json
