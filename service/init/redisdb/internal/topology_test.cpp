/*
 * Tests ParseClusterSlots on a hand-built CLUSTER SLOTS reply and on malformed ones, and
 * SplitHostPort on accepted and rejected address forms. The helpers build Reply values of each
 * type so the tests can nest them the way a server reply nests.
 */
#include "service/init/redisdb/internal/topology.h"

#include <gtest/gtest.h>

#include "service/init/redisdb/slot.h"

namespace dravik::service::redisdb::internal {
namespace {

Reply Int(int64_t v) {
  Reply r;
  r.type = Reply::Type::kInteger;
  r.integer = v;
  return r;
}
Reply Str(std::string s) {
  Reply r;
  r.type = Reply::Type::kString;
  r.str = std::move(s);
  return r;
}
Reply List(std::vector<Reply> e) {
  Reply r;
  r.type = Reply::Type::kArray;
  r.elements = std::move(e);
  return r;
}
// One CLUSTER SLOTS entry: start slot, end slot, then the node as host, port and an id string.
Reply Range(int64_t start, int64_t end, std::string host, int64_t port) {
  return List({Int(start), Int(end), List({Str(std::move(host)), Int(port), Str("id")})});
}

TEST(ParseClusterSlotsTest, OwnersAndMasters) {
  // The fourth range overlaps the third; the checks below show the later entry takes slots 16000
  // and 16001 while slot 10923 keeps the third node.
  const Reply reply = List({Range(0, 5460, "127.0.0.1", 17001), Range(5461, 10922, "127.0.0.1", 17002),
                            Range(10923, 16383, "", 17003), Range(16000, 16001, "::1", 17004)});
  auto t = ParseClusterSlots(reply, "127.0.0.9:17003");
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_EQ(t->owners.size(), static_cast<size_t>(kSlotCount));
  EXPECT_EQ(t->owners[0], "127.0.0.1:17001");
  EXPECT_EQ(t->owners[5460], "127.0.0.1:17001");
  EXPECT_EQ(t->owners[5461], "127.0.0.1:17002");
  EXPECT_EQ(t->owners[10923], "127.0.0.9:17003");  // no host named: the node we asked
  // An IPv6 host comes back in brackets, the form SplitHostPort accepts below.
  EXPECT_EQ(t->owners[16000], "[::1]:17004");
  // One master per range here, in reply order, with the empty host already replaced by the
  // sender's address.
  EXPECT_EQ(t->masters,
            (std::vector<std::string>{"127.0.0.1:17001", "127.0.0.1:17002", "127.0.0.9:17003", "[::1]:17004"}));
}

TEST(ParseClusterSlotsTest, BadReplies) {
  struct Case {
    std::string name;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"not a list", Str("x")},
      {"short range", List({List({Int(0), Int(1)})})},
      {"slot out of range", List({Range(0, kSlotCount, "h", 1)})},
      {"reversed range", List({Range(5, 4, "h", 1)})},
      {"bad node", List({List({Int(0), Int(1), List({Int(1), Int(2)})})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseClusterSlots(c.reply, "127.0.0.1:1"));
  }
}

TEST(SplitHostPortTest, Forms) {
  struct Case {
    std::string addr;
    bool ok;
    std::string host;
    int port;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:6379", true, "127.0.0.1", 6379},
      {"localhost:1", true, "localhost", 1},
      {"[::1]:6379", true, "::1", 6379},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {":6379", false, "", 0},
      {"h:0", false, "", 0},
      {"h:65536", false, "", 0},
      {"h:12x", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto hp = SplitHostPort(c.addr);
    ASSERT_EQ(hp.has_value(), c.ok);
    if (!hp) {
      // Every rejected form, whether the port is missing, empty, zero, above 65535 or not all
      // digits, gives the same message quoting the whole address.
      EXPECT_EQ(hp.error().Text(), "redis: bad address \"" + c.addr + "\": want host:port");
      continue;
    }
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

}  // namespace
}  // namespace dravik::service::redisdb::internal
