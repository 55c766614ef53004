/*
 * Table tests for the argument builders and for how CmdImpl splits a command into routed parts and
 * folds their results back, all without a server: results are written into the parts by hand in
 * place of Run.
 */
#include "service/init/redisdb/internal/commands.h"

#include <gtest/gtest.h>

#include "service/init/redisdb/slot.h"

namespace dravik::service::redisdb::internal {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Args = std::vector<std::string>;

TEST(ExpirationArgsTest, Forms) {
  struct Case {
    std::string name;
    nanoseconds expiration;
    Args want;
  };
  // 10us truncates to 0 milliseconds and is raised to 1; 1001500us is cut to 1001, not rounded;
  // any negative value other than KeepTTL sends nothing.
  const std::vector<Case> cases = {
      {"none", 0ns, {}},
      {"whole seconds", 10s, {"EX", "10"}},
      {"whole minutes", 2min, {"EX", "120"}},
      {"milliseconds", 1500ms, {"PX", "1500"}},
      {"under a second", 250ms, {"PX", "250"}},
      {"under a millisecond rounds up to 1", 10us, {"PX", "1"}},
      {"fraction of a millisecond cut", 1001500us, {"PX", "1001"}},
      {"keep the time to live", KeepTTL, {"KEEPTTL"}},
      {"other negative: no expiry", -5s, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExpirationArgs(c.expiration), c.want);
  }
}

TEST(SetCommandTest, SetAndSetNX) {
  struct Case {
    std::string name;
    nanoseconds expiration;
    bool nx;
    Args want;
  };
  // NX is appended after the expiration arguments; only a zero expiration switches to SETNX.
  const std::vector<Case> cases = {
      {"set, no expiry", 0ns, false, {"SET", "k", "v"}},
      {"set EX", 3s, false, {"SET", "k", "v", "EX", "3"}},
      {"set PX", 30ms, false, {"SET", "k", "v", "PX", "30"}},
      {"set KEEPTTL", KeepTTL, false, {"SET", "k", "v", "KEEPTTL"}},
      {"setnx, no expiry", 0ns, true, {"SETNX", "k", "v"}},
      {"set nx EX", 3s, true, {"SET", "k", "v", "EX", "3", "NX"}},
      {"set nx PX", 30ms, true, {"SET", "k", "v", "PX", "30", "NX"}},
      {"set nx KEEPTTL", KeepTTL, true, {"SET", "k", "v", "KEEPTTL", "NX"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SetCommand("k", "v", c.expiration, c.nx), c.want);
  }
}

TEST(CommandArgsTest, ValuesAndFieldsInOrder) {
  // Pairs keep the order given rather than being sorted, and integer values go out as decimal
  // text.
  const FieldValues values = {{"b", "2"}, {"a", int64_t{-7}}, {"c", 0}};
  EXPECT_EQ(HashSetCommand("HSET", "h", values), (Args{"HSET", "h", "b", "2", "a", "-7", "c", "0"}));
  EXPECT_EQ(KeysCommand("DEL", {"x", "y"}), (Args{"DEL", "x", "y"}));
  EXPECT_EQ(FieldsCommand("HMGET", "h", {"f", "g"}), (Args{"HMGET", "h", "f", "g"}));
  // A value with an embedded NUL byte passes through whole, since the strings carry their length.
  const std::string bytes("a\0b", 3);
  EXPECT_EQ(SetCommand("k", bytes, 0ns, false)[2], bytes);
}

TEST(CmdPlanTest, RoutesBySlotAndSplitsSummedCommands) {
  struct Case {
    std::string name;
    Args args;
    bool cluster;
    std::vector<Args> parts;
    std::vector<int> slots;
  };
  // Keys with a {a} hash tag hash by the tag alone, so {a}1 and {a}2 share the slot of {a}.
  const int a = KeySlot("{a}"), b = KeySlot("{b}");
  const std::vector<Case> cases = {
      {"single node: one part, any node", {"DEL", "{a}1", "{b}2"}, false, {{"DEL", "{a}1", "{b}2"}}, {kAnySlot}},
      {"keyed command", {"GET", "{a}1"}, true, {{"GET", "{a}1"}}, {a}},
      {"keyless command", {"PING"}, true, {{"PING"}}, {kAnySlot}},
      {"keyless command with argument", {"ECHO", "{a}"}, true, {{"ECHO", "{a}"}}, {kAnySlot}},
      {"one slot stays whole", {"DEL", "{a}1", "{a}2"}, true, {{"DEL", "{a}1", "{a}2"}}, {a}},
      {"split by slot, in key order",
       {"exists", "{a}1", "{b}1", "{a}2"},
       true,
       {{"exists", "{a}1", "{a}2"}, {"exists", "{b}1"}},
       {a, b}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CmdImpl cmd(c.args);
    cmd.Plan(c.cluster);
    ASSERT_EQ(cmd.parts().size(), c.parts.size());
    for (size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ(cmd.parts()[i].args, c.parts[i]);
      EXPECT_EQ(cmd.parts()[i].slot, c.slots[i]);
    }
  }
}

TEST(CmdPlanTest, SumsSplitResultsAndKeepsTheFirstError) {
  Reply one, two;
  one.type = two.type = Reply::Type::kInteger;
  one.integer = 1;
  two.integer = 2;

  // DEL over two tags splits into two parts whose integer replies 1 and 2 sum to 3.
  CmdImpl sum({"DEL", "{a}1", "{b}1"});
  sum.Plan(true);
  ASSERT_EQ(sum.parts().size(), 2u);
  sum.parts()[0].result = one;
  sum.parts()[1].result = two;
  sum.Finish();
  ASSERT_TRUE(sum.result());
  EXPECT_EQ(sum.result()->integer, 3);

  CmdImpl failed({"DEL", "{a}1", "{b}1"});
  failed.Plan(true);
  failed.parts()[0].result = one;
  // The first part's 1 is added before the second part's error replaces the sum.
  failed.parts()[1].result = errors::Plain("boom");
  failed.Finish();
  ASSERT_FALSE(failed.result());
  EXPECT_EQ(failed.result().error().Text(), "boom");

  // An empty command plans no parts, so Finish returns early and the planning error stays.
  CmdImpl empty(Args{});
  empty.Plan(true);
  empty.Finish();
  ASSERT_FALSE(empty.result());
  EXPECT_EQ(empty.result().error().Text(), "redis: empty command");

  CmdImpl nil({"GET", "k"});
  nil.Plan(false);
  // This default Reply counts as a nil reply and must come back as the Nil() error.
  nil.parts()[0].result = Reply{};
  nil.Finish();
  ASSERT_FALSE(nil.result());
  EXPECT_TRUE(nil.result().error().Is(Nil()));

  // Never planned or run, the command still carries its initial result.
  CmdImpl unrun({"GET", "k"});
  ASSERT_FALSE(unrun.result());
  EXPECT_EQ(unrun.result().error().Text(), "redis: command not executed");
}

}  // namespace
}  // namespace dravik::service::redisdb::internal
