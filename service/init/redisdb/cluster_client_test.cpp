// The cluster client's routing against the real 3-master cluster that
// scripts/servers starts: the slot map, MOVED after a slot moves, ASK while
// it moves, and seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "service/init/redisdb/redis_client.h"
#include "service/init/redisdb/slot.h"
#include "tests/mocks/redisdb/redisdb_testing.h"

namespace dravik::service::redisdb {
namespace {

using namespace std::chrono_literals;

// The cluster's masters, each with a connection of its own for CLUSTER commands.
class Nodes {
 public:
  Nodes() {
    for (const auto& addr : testing::ClusterAddrs()) {
      auto conn = testing::Admin(addr);
      if (!conn) continue;
      const std::string id = testing::AdminDo(*conn, {"CLUSTER", "MYID"}).str;
      nodes_.push_back({addr, id, std::move(conn)});
    }
  }
  size_t size() const { return nodes_.size(); }
  const std::string& Other(const std::string& addr) const {
    for (const auto& n : nodes_)
      if (n.addr != addr) return n.addr;
    return addr;
  }

  // First half of a move: `from` hands out ASK for keys it lacks.
  void Begin(int slot, const std::string& from, const std::string& to) {
    testing::AdminDo(*At(to).conn, {"CLUSTER", "SETSLOT", std::to_string(slot), "IMPORTING", At(from).id});
    testing::AdminDo(*At(from).conn, {"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", At(to).id});
  }
  // Second half: the keys go over and every master learns the new owner.
  void Finish(int slot, const std::string& from, const std::string& to) {
    const Reply keys = testing::AdminDo(*At(from).conn, {"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), "1000"});
    if (!keys.elements.empty()) {
      auto hp = internal::SplitHostPort(to);
      ASSERT_TRUE(hp);
      internal::Command migrate{"MIGRATE", hp->host, std::to_string(hp->port), "", "0", "5000", "KEYS"};
      for (const auto& k : keys.elements) migrate.push_back(k.str);
      testing::AdminDo(*At(from).conn, migrate);
    }
    const std::string id = At(to).id;
    KnowNewestEpoch(to);
    testing::AdminDo(*At(to).conn, {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", id});
    testing::AdminDo(*At(from).conn, {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", id});
    for (auto& n : nodes_)
      if (n.addr != to && n.addr != from)
        testing::AdminDo(*n.conn, {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", id});
  }
  void Move(int slot, const std::string& from, const std::string& to) {
    Begin(slot, from, to);
    Finish(slot, from, to);
  }
  internal::Conn& Conn(const std::string& addr) { return *At(addr).conn; }

 private:
  struct Node {
    std::string addr, id;
    std::unique_ptr<internal::Conn> conn;
  };

  int64_t Info(Node& n, std::string_view field) {
    const std::string info = testing::AdminDo(*n.conn, {"CLUSTER", "INFO"}).str;
    const std::string key = std::string(field) + ":";
    const size_t at = info.find(key);
    return at == std::string::npos ? -1 : std::stoll(info.substr(at + key.size()));
  }

  // A node that takes a slot claims it with a new config epoch only when its
  // own is not already the newest it knows of. Should it not yet have heard
  // of the epoch that the slot's last taker got, its claim would be the older
  // one, and the gossip still on its way from the old owner would hand the
  // slot back. Any cluster-bus message carries its sender's epochs, so a
  // PUBLISH on every node spreads them at once; then wait until `to` knows.
  void KnowNewestEpoch(const std::string& to) {
    int64_t newest = 0;
    for (auto& n : nodes_) {
      newest = std::max(newest, Info(n, "cluster_my_epoch"));
      testing::AdminDo(*n.conn, {"PUBLISH", "dravik-test:epochs", n.addr});
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (Info(At(to), "cluster_current_epoch") < newest) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << to << " never learnt epoch " << newest;
      std::this_thread::sleep_for(5ms);
    }
  }
  Node& At(const std::string& addr) {
    for (auto& n : nodes_)
      if (n.addr == addr) return n;
    ADD_FAILURE() << addr << " is not a master of the test cluster";
    return nodes_.front();
  }
  std::vector<Node> nodes_;
};

class ClusterClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = testing::NewCluster();
    if (!client_) GTEST_SKIP() << "DRAVIK_TEST_REDIS_CLUSTER is not set";
    ASSERT_TRUE(testing::Reachable(*client_));
    prefix_ = testing::Prefix();
  }
  void TearDown() override {
    if (client_) testing::CleanUp(*client_, keys_);
  }
  std::string Key(const std::string& tag, const std::string& name) {
    keys_.push_back("{" + prefix_ + tag + "}" + name);
    return keys_.back();
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<RedisClusterClient> client_;
  std::string prefix_;
  std::vector<std::string> keys_;
};

TEST_F(ClusterClientTest, SlotMapNamesTheServingNodes) {
  std::set<std::string> owners;
  for (int slot : {0, 5000, 8000, 12000, kSlotCount - 1}) owners.insert(client_->SlotOwner(slot));
  EXPECT_EQ(owners.size(), 3u);  // three masters share the slots

  Nodes nodes;
  for (const std::string tag : {"a", "b", "c", "d"}) {
    SCOPED_TRACE(tag);
    const std::string k = Key(tag, "k");
    const std::string owner = client_->SlotOwner(KeySlot(k));
    ASSERT_FALSE(owner.empty());
    // The named node serves the key itself: no redirection.
    testing::AdminDo(nodes.Conn(owner), {"GET", k});
  }
  // The record cache's two hashes: different slots on different nodes.
  EXPECT_NE(client_->SlotOwner(KeySlot("{a}")), client_->SlotOwner(KeySlot("{b}")));
}

TEST_F(ClusterClientTest, FollowsASlotThatMoves) {
  Nodes nodes;
  ASSERT_EQ(nodes.size(), 3u);
  const std::string old_key = Key("moved", "old"), new_key = Key("moved", "new");
  const int slot = KeySlot(old_key);
  ASSERT_TRUE(client_->Set(ctx_, old_key, "old", 0ns));
  const std::string src = client_->SlotOwner(slot);
  const std::string dst = nodes.Other(src);

  // While the slot moves, its old node sends ASK for keys it does not have;
  // the client asks the new node once and keeps its map.
  nodes.Begin(slot, src, dst);
  auto asked = client_->Set(ctx_, new_key, "new", 0ns);
  EXPECT_TRUE(asked) << asked.error().Text();
  EXPECT_EQ(client_->Get(ctx_, old_key).value_or(""), "old");
  EXPECT_EQ(client_->SlotOwner(slot), src);
  nodes.Finish(slot, src, dst);

  // Moved: the old node answers MOVED; the client follows and its map too.
  EXPECT_EQ(client_->SlotOwner(slot), src);
  EXPECT_EQ(client_->Get(ctx_, old_key).value_or(""), "old");
  EXPECT_EQ(client_->SlotOwner(slot), dst);
  EXPECT_EQ(client_->Get(ctx_, new_key).value_or(""), "new");

  // Back again, followed by a pipeline.
  nodes.Move(slot, dst, src);
  auto p = client_->Pipeline();
  auto a = p->Get(old_key);
  auto b = p->Get(new_key);
  auto exec = p->Exec(ctx_);
  ASSERT_TRUE(exec) << exec.error().Text();
  EXPECT_EQ(a->result().value_or(Reply{}).str, "old");
  EXPECT_EQ(b->result().value_or(Reply{}).str, "new");
  EXPECT_EQ(client_->SlotOwner(slot), src);

  // And once more, followed by a transaction.
  nodes.Move(slot, src, dst);
  auto tx = client_->TxPipeline();
  auto set = tx->Do({"SET", old_key, "tx"});
  auto get = tx->Get(new_key);
  auto done = tx->Exec(ctx_);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(set->result().value_or(Reply{}).str, "OK");
  EXPECT_EQ(get->result().value_or(Reply{}).str, "new");
  EXPECT_EQ(client_->SlotOwner(slot), dst);
  EXPECT_EQ(client_->Get(ctx_, old_key).value_or(""), "tx");

  nodes.Move(slot, dst, src);  // leave the cluster as it was
  EXPECT_EQ(client_->Exists(ctx_, {old_key, new_key}).value_or(0), 2);
  EXPECT_EQ(client_->SlotOwner(slot), src);
}

TEST_F(ClusterClientTest, ReloadSlots) {
  ASSERT_TRUE(client_->ReloadSlots(ctx_));
  EXPECT_FALSE(client_->SlotOwner(0).empty());
}

TEST(ClusterSeedsTest, ADeadSeedIsSkipped) {
  auto addrs = testing::ClusterAddrs();
  if (addrs.empty()) GTEST_SKIP() << "DRAVIK_TEST_REDIS_CLUSTER is not set";
  addrs.insert(addrs.begin(), "127.0.0.1:1");
  auto c = RedisClusterClient::New(addrs, {});
  auto ping = c->Ping(Context::Background());
  EXPECT_TRUE(ping) << ping.error().Text();
}

TEST(ClusterSeedsTest, NoSeeds) {
  auto c = RedisClusterClient::New({}, {});
  auto ping = c->Ping(Context::Background());
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().Text(), "redis: cluster has no seed addresses");
}

TEST(ClusterSeedsTest, NoSeedReachable) {
  auto c = RedisClusterClient::New({"127.0.0.1:1", "127.0.0.1:2"}, {});
  auto ping = c->Ping(Context::Background());
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().Text(), "dial tcp 127.0.0.1:2: connect: connection refused");
}

}  // namespace
}  // namespace dravik::service::redisdb
