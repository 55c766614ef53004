// Every Client method against the real single node and the real cluster
// that scripts/servers starts.
#include "service/init/redisdb/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/init/redisdb/redis_client.h"
#include "service/init/redisdb/slot.h"
#include "tests/mocks/redisdb/redisdb_testing.h"

namespace dravik::service::redisdb {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Every TEST_P runs once against a single node and once against a cluster.
enum class Mode { kSingle, kCluster };

class ClientTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    Options o;
    o.pool_size = 4;
    // Each mode skips when its own environment variable is unset.
    if (GetParam() == Mode::kSingle) {
      impl_ = testing::NewSingle(o);
      if (!impl_) GTEST_SKIP() << "DRAVIK_TEST_REDIS is not set";
    } else {
      impl_ = testing::NewCluster(o);
      if (!impl_) GTEST_SKIP() << "DRAVIK_TEST_REDIS_CLUSTER is not set";
    }
    // client_ is the same object seen through the interface callers use, while impl_ stays
    // available for raw commands through Do.
    client_ = impl_.get();
    // Settings that are present but point at an unreachable server fail the test instead of
    // skipping it.
    ASSERT_TRUE(testing::Reachable(*impl_));
    prefix_ = testing::Prefix();
  }

  void TearDown() override {
    // Skipped tests never made impl_, so there is nothing to clean up.
    if (impl_) testing::CleanUp(*impl_, keys_);
  }

  // A key of this test's own, removed after it; `tag` picks its hash slot.
  std::string Key(const std::string& name, const std::string& tag = "") {
    // Only the text in braces is hashed to pick a cluster slot. With prefix P, Key("lock", "a")
    // gives "{a}Plock" and Key("k") gives "{Pk}Pk", so an empty tag puts each key in a slot of its
    // own.
    keys_.push_back("{" + (tag.empty() ? prefix_ + name : tag) + "}" + prefix_ + name);
    return keys_.back();
  }

  // Sends a raw command and takes its integer reply, giving 0 after a failed expectation on error.
  int64_t Int(const Strings& cmd) {
    auto r = impl_->Do(ctx_, cmd);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->integer : 0;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<internal::CommandClient> impl_;
  Client* client_ = nullptr;  // what callers see
  std::string prefix_;
  Strings keys_;
};

TEST_P(ClientTest, SetGetAndTheNilReply) {
  const std::string k = Key("k");
  // A NUL, CR and LF inside the value check that values go through unchanged.
  const std::string bytes("a\0b\r\n", 5);
  auto set = client_->Set(ctx_, k, bytes, 0ns);
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(*set, "OK");
  auto got = client_->Get(ctx_, k);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, bytes);

  // The integer Arg reaches the server as the decimal text "-42".
  ASSERT_TRUE(client_->Set(ctx_, k, int64_t{-42}, 0ns));
  EXPECT_EQ(client_->Get(ctx_, k).value_or(""), "-42");

  auto missing = client_->Get(ctx_, Key("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Nil()));
  EXPECT_EQ(missing.error().Text(), "redis: nil");
}

TEST_P(ClientTest, SetExpirations) {
  const std::string k = Key("k");
  struct Case {
    std::string name;
    std::chrono::nanoseconds expiration;
    int64_t min_pttl, max_pttl;  // -1: no expiry
  };
  // The cases run in order on one key: the KEEPTTL case keeps the 100 s set by the EX case before
  // it. 1500ms is not whole seconds, so it goes as PX, and a PTTL of -1 means no expiry.
  const std::vector<Case> cases = {
      {"EX", 100s, 90'000, 100'000},
      {"KEEPTTL keeps the last one", KeepTTL, 90'000, 100'000},
      {"PX", 1500ms, 1, 1500},
      {"no expiry", 0ns, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client_->Set(ctx_, k, "v", c.expiration));
    const int64_t pttl = Int({"PTTL", k});
    EXPECT_GE(pttl, c.min_pttl);
    EXPECT_LE(pttl, c.max_pttl);
    EXPECT_EQ(client_->Get(ctx_, k).value_or(""), "v");
  }
}

TEST_P(ClientTest, SetNX) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds expiration;
    int64_t min_pttl, max_pttl;
  };
  const std::vector<Case> cases = {
      {"SETNX", 0ns, -1, -1},
      {"SET NX EX", 50s, 40'000, 50'000},
      {"SET NX PX", 2500ms, 1, 2500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = Key(c.name);
    auto first = client_->SetNX(ctx_, k, "one", c.expiration);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_TRUE(*first);
    // The second SetNX finds the key, returns false and leaves both the first value and its time
    // to live.
    auto second = client_->SetNX(ctx_, k, "two", c.expiration);
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_FALSE(*second);
    EXPECT_EQ(client_->Get(ctx_, k).value_or(""), "one");
    const int64_t pttl = Int({"PTTL", k});
    EXPECT_GE(pttl, c.min_pttl);
    EXPECT_LE(pttl, c.max_pttl);
  }
}

TEST_P(ClientTest, DelAndExistsOverSeveralSlots) {
  // Tags a, b and c put the keys in three slots in cluster mode, so Exists and Del have to span
  // slots.
  const Strings keys = {Key("a", "a"), Key("b", "b"), Key("c", "c")};
  for (const auto& k : keys) ASSERT_TRUE(client_->Set(ctx_, k, "v", 0ns));
  const std::string absent = Key("absent", "a");

  auto n = client_->Exists(ctx_, {keys[0], keys[1], keys[2], absent, keys[0]});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 4);  // a key named twice counts twice
  auto removed = client_->Del(ctx_, {keys[0], keys[2], absent});
  ASSERT_TRUE(removed) << removed.error().Text();
  // Only keys[0] and keys[2] existed, so the absent key adds nothing to the count.
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(client_->Exists(ctx_, keys).value_or(-1), 1);
  EXPECT_EQ(client_->Exists(ctx_, {keys[1]}).value_or(-1), 1);
}

TEST_P(ClientTest, Hashes) {
  const std::string h = Key("h");
  auto added = client_->HSet(ctx_, h, {{"a", "1"}, {"b", int64_t{2}}});
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ(*added, 2);
  EXPECT_EQ(client_->HSet(ctx_, h, {{"a", "10"}, {"c", 3}}).value_or(-1), 1);  // only c is new

  // HMSet returns true on the OK reply and sets a back to "1".
  auto mset = client_->HMSet(ctx_, h, {{"d", "4"}, {"a", "1"}});
  ASSERT_TRUE(mset) << mset.error().Text();
  EXPECT_TRUE(*mset);

  EXPECT_EQ(client_->HGet(ctx_, h, "b").value_or(""), "2");
  auto no_field = client_->HGet(ctx_, h, "zz");
  ASSERT_FALSE(no_field);
  EXPECT_TRUE(no_field.error().Is(Nil()));
  auto no_hash = client_->HGet(ctx_, Key("absent"), "a");
  ASSERT_FALSE(no_hash);
  EXPECT_TRUE(no_hash.error().Is(Nil()));

  auto all = client_->HGetAll(ctx_, h);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}));
  // A missing hash gives an empty map rather than the nil error; the non-empty fallback makes a
  // failure show up as a mismatch.
  EXPECT_EQ(client_->HGetAll(ctx_, Key("absent2")).value_or(std::map<std::string, std::string>{{"x", "y"}}),
            (std::map<std::string, std::string>{}));

  auto some = client_->HMGet(ctx_, h, {"d", "missing", "a"});
  ASSERT_TRUE(some) << some.error().Text();
  // A missing field keeps its place as nullopt.
  EXPECT_EQ(*some, (std::vector<std::optional<std::string>>{"4", std::nullopt, "1"}));

  auto nx = client_->HSetNX(ctx_, h, "e", 5);
  ASSERT_TRUE(nx) << nx.error().Text();
  EXPECT_TRUE(*nx);
  // The fallback is true, so an error also fails this expectation.
  EXPECT_FALSE(client_->HSetNX(ctx_, h, "e", 6).value_or(true));
  EXPECT_EQ(client_->HGet(ctx_, h, "e").value_or(""), "5");

  auto gone = client_->HDel(ctx_, h, {"a", "b", "missing"});
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(*gone, 2);
}

TEST_P(ClientTest, ServerErrorsKeepTheirText) {
  const std::string k = Key("k");
  ASSERT_TRUE(client_->Set(ctx_, k, "text", 0ns));
  auto r = client_->HSet(ctx_, k, {{"f", "v"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "WRONGTYPE Operation against a key holding the wrong kind of value");
  // With no fields the command is just HSET and the key, and the server's arity error is passed on
  // unchanged.
  auto empty = client_->HSet(ctx_, k, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "ERR wrong number of arguments for 'hset' command");
}

TEST_P(ClientTest, DoneContextSendsNothing) {
  // A negative timeout makes a context that has already expired, so the call must fail before
  // sending anything.
  const auto ctx = ctx_.WithTimeout(-1s);
  auto r = client_->Set(ctx, Key("k"), "v", 0ns);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
  auto [canceled, cancel] = ctx_.WithCancel();
  cancel();
  auto c = client_->Get(canceled, Key("k"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrCanceled()));
}

TEST_P(ClientTest, Pipeline) {
  // The tags place the three keys in different slots.
  const std::string k = Key("k", "a"), h = Key("h", "b"), gone = Key("gone", "c");
  ASSERT_TRUE(client_->Set(ctx_, gone, "x", 0ns));
  auto p = client_->Pipeline();
  auto set = p->Do({"SET", k, "v"});
  auto get = p->Get(k);
  auto hset = p->HSet(h, {{"f", "1"}, {"g", "2"}});
  auto hsetnx = p->HSetNX(h, "f", "9");
  auto hmset = p->HMSet(h, {{"g", "3"}});
  auto hget = p->HGet(h, "g");
  auto del = p->Del({gone, k});
  auto exec = p->Exec(ctx_);
  ASSERT_TRUE(exec) << exec.error().Text();

  EXPECT_EQ(set->result().value_or(Reply{}).str, "OK");
  EXPECT_EQ(get->result().value_or(Reply{}).str, "v");
  EXPECT_EQ(hset->result().value_or(Reply{}).integer, 2);
  EXPECT_EQ(hsetnx->result().value_or(Reply{}).integer, 0);
  EXPECT_EQ(hmset->result().value_or(Reply{}).str, "OK");
  EXPECT_EQ(hget->result().value_or(Reply{}).str, "3");
  // Both gone and k existed when DEL ran, k because of the pipeline's own SET earlier in the
  // batch.
  EXPECT_EQ(del->result().value_or(Reply{}).integer, 2);

  // A nil reply is the first failed command; the others still ran.
  auto missing = p->Get(Key("missing"));
  auto after = p->HGet(h, "f");
  auto with_nil = p->Exec(ctx_);
  ASSERT_FALSE(with_nil);
  EXPECT_TRUE(with_nil.error().Is(Nil()));
  EXPECT_TRUE(missing->result().error().Is(Nil()));
  // Field f still holds "1" because the HSetNX earlier did not overwrite it.
  EXPECT_EQ(after->result().value_or(Reply{}).str, "1");

  EXPECT_TRUE(p->Exec(ctx_));  // nothing queued: nothing sent
}

// What the record cache does: a lock hash and a record hash, in two slots.
TEST_P(ClientTest, TxPipelineOverTwoSlots) {
  // The lock hash and the record hash are in two slots, so the transaction is split into one per
  // slot.
  const std::string lock = Key("lock", "a"), record = Key("record", "b");
  ASSERT_NE(KeySlot(lock), KeySlot(record));
  for (const std::string json : {R"({"v":1})", R"({"v":2})"}) {
    SCOPED_TRACE(json);
    auto tx = client_->TxPipeline();
    auto nx = tx->HSetNX(lock, "id1", 0);
    auto mset = tx->HMSet(record, {{"id1", json}});
    auto exec = tx->Exec(ctx_);
    ASSERT_TRUE(exec) << exec.error().Text();
    ASSERT_TRUE(nx->result()) << nx->result().error().Text();
    // Only the first round wins the HSetNX; the second gets 0 while its HMSet still overwrites the
    // record.
    EXPECT_EQ(nx->result()->integer, json == std::string(R"({"v":1})") ? 1 : 0);
    ASSERT_TRUE(mset->result()) << mset->result().error().Text();
    EXPECT_EQ(mset->result()->str, "OK");
    EXPECT_EQ(client_->HGet(ctx_, lock, "id1").value_or(""), "0");
    EXPECT_EQ(client_->HGet(ctx_, record, "id1").value_or(""), json);
  }
}

TEST_P(ClientTest, TxPipelineCommandErrorStaysOnItsCommand) {
  const std::string k = Key("k");
  auto tx = client_->TxPipeline();
  auto set = tx->Do({"SET", k, "text"});
  // HSet on a string key fails only when the command runs, so the commands around it in the
  // transaction still take effect.
  auto wrong = tx->HSet(k, {{"f", "v"}});
  auto get = tx->Get(k);
  auto exec = tx->Exec(ctx_);
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().Text(), "WRONGTYPE Operation against a key holding the wrong kind of value");
  EXPECT_TRUE(set->result());
  EXPECT_FALSE(wrong->result());
  EXPECT_EQ(get->result().value_or(Reply{}).str, "text");

  // A command the server refuses while queueing aborts its transaction.
  auto bad = tx->Do({"SET", k});
  auto other = tx->Do({"SET", k, "other"});
  auto aborted = tx->Exec(ctx_);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().Text(), "ERR wrong number of arguments for 'set' command");
  ASSERT_FALSE(other->result());
  // A command in the aborted transaction carries an error that starts with EXECABORT, and the key
  // keeps its earlier value.
  EXPECT_EQ(other->result().error().Text().rfind("EXECABORT", 0), 0u) << other->result().error().Text();
  EXPECT_EQ(client_->Get(ctx_, k).value_or(""), "text");
}

TEST_P(ClientTest, EightThreadsShareOneClient) {
  // Eight threads each run 60 rounds on one Client. Each thread sets and reads its own key, races
  // the others for the same hash field with HSetNX, and reads both back through a pipeline of its
  // own.
  constexpr int kThreads = 8, kRounds = 60;
  const std::string race = Key("race");
  std::vector<std::string> own;
  own.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) own.push_back(Key("t" + std::to_string(t)));
  std::atomic<int> wins{0}, failures{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string v = std::to_string(t) + ":" + std::to_string(i);
        if (!client_->Set(ctx_, own[t], v, 0ns) || client_->Get(ctx_, own[t]).value_or("") != v) ++failures;
        auto won = client_->HSetNX(ctx_, race, "f" + std::to_string(i), t);
        if (!won) ++failures;
        if (won && *won) ++wins;
        auto p = client_->Pipeline();
        auto a = p->Get(own[t]);
        auto b = p->HGet(race, "f" + std::to_string(i));
        if (!p->Exec(ctx_) || a->result().value_or(Reply{}).str != v || !b->result()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // For each of the 60 fields exactly one HSetNX succeeds, whichever thread it comes from.
  EXPECT_EQ(wins.load(), kRounds);  // one winner per field
  EXPECT_EQ(client_->HGetAll(ctx_, race).value_or(std::map<std::string, std::string>{}).size(),
            static_cast<size_t>(kRounds));
}

// The name generator gives the Single and Cluster suffixes in the test names.
INSTANTIATE_TEST_SUITE_P(Modes, ClientTest, ::testing::Values(Mode::kSingle, Mode::kCluster),
                         [](const auto& p) { return p.param == Mode::kSingle ? "Single" : "Cluster"; });

}  // namespace
}  // namespace dravik::service::redisdb
