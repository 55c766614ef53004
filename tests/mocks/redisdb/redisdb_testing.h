// Test helpers: the servers that scripts/servers starts (read from the
// environment, so a test skips when its server is not configured), keys of
// a test's own, and direct connections for setting the servers up. Tests only.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/mocks/redisdb/redisdb_testing.h is for tests only: link dravik_redisdb_mocks"
#endif

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "service/init/redisdb/internal/conn.h"
#include "service/init/redisdb/redis_client.h"
#include "tests/mocks/env/env_testing.h"

namespace dravik::service::redisdb::testing {

using dravik::testing::Env;

// DRAVIK_TEST_REDIS: the single node (with DRAVIK_TEST_REDIS_PASSWORD).
inline std::optional<std::string> SingleAddr() { return Env("DRAVIK_TEST_REDIS"); }
inline std::string SinglePassword() { return Env("DRAVIK_TEST_REDIS_PASSWORD").value_or(""); }

// DRAVIK_TEST_REDIS_CLUSTER: the cluster's nodes, comma-separated.
inline std::vector<std::string> ClusterAddrs() {
  std::vector<std::string> out;
  std::stringstream in(Env("DRAVIK_TEST_REDIS_CLUSTER").value_or(""));
  for (std::string a; std::getline(in, a, ',');)
    if (!a.empty()) out.push_back(a);
  return out;
}

// The single node's client (with its password unless `o` has one), or null
// when DRAVIK_TEST_REDIS is not set.
inline std::shared_ptr<RedisClient> NewSingle(Options o = {}) {
  const auto addr = SingleAddr();
  if (!addr) return nullptr;
  if (o.password.empty()) o.password = SinglePassword();
  return RedisClient::New(*addr, std::move(o));
}

// The cluster's client, or null when DRAVIK_TEST_REDIS_CLUSTER is not set.
inline std::shared_ptr<RedisClusterClient> NewCluster(Options o = {}) {
  auto addrs = ClusterAddrs();
  if (addrs.empty()) return nullptr;
  return RedisClusterClient::New(std::move(addrs), std::move(o));
}

// Passes when `c` answers PING; a configured server that cannot be reached
// fails the test rather than skipping it.
inline ::testing::AssertionResult Reachable(internal::CommandClient& c) {
  const auto ping = c.Ping(Context::Background());
  if (ping) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the server is set but cannot be reached: " << ping.error().Text();
}

// Removes a test's keys, then closes its client.
inline void CleanUp(internal::CommandClient& c, const std::vector<std::string>& keys) {
  if (!keys.empty()) {
    const auto del = c.Del(Context::Background(), keys);
    EXPECT_TRUE(del) << del.error().Text();
  }
  EXPECT_TRUE(c.Close());
}

// "dravik-test:<suite>.<test>:<pid>:": keys that no other test (or run) uses.
inline std::string Prefix() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name)
    if (c == '/') c = '.';
  return "dravik-test:" + name + ":" + std::to_string(::getpid()) + ":";
}

// A connection of its own to one node, for what the client does not offer.
inline std::unique_ptr<internal::Conn> Admin(const std::string& addr, const std::string& password = "") {
  Options o;
  o.password = password;
  auto c = internal::Conn::Dial(addr, o, std::nullopt);
  EXPECT_TRUE(c) << addr << ": " << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

// Runs one command on `conn`; a failure fails the test and yields a nil reply.
inline Reply AdminDo(internal::Conn& conn, internal::Command cmd) {
  auto r = conn.Do(cmd, std::nullopt);
  if (r) r = internal::Check(std::move(*r));
  EXPECT_TRUE(r) << cmd[0] << " on " << conn.addr() << ": " << r.error().Text();
  return r ? std::move(*r) : Reply{};
}

}  // namespace dravik::service::redisdb::testing
