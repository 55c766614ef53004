/*
 * Checks the CRC16 against known vectors, the hash-tag rules on edge cases, and that KeySlot
 * follows the tag and agrees with the slots the cluster reports.
 */
#include "service/init/redisdb/slot.h"

#include <gtest/gtest.h>

namespace dravik::service::redisdb {
namespace {

TEST(Crc16Test, PublishedVectors) {
  struct Case {
    std::string name;
    std::string data;
    uint16_t crc;
  };
  const std::vector<Case> cases = {
      {"check value", "123456789", 0x31C3},
      {"empty", "", 0x0000},
      {"one letter", "A", 0x58E5},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE names the failing case, since every case shares one EXPECT_EQ line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Crc16(c.data), c.crc);
  }
}

TEST(HashTagTest, TakesTheFirstNonEmptyTag) {
  struct Case {
    std::string key;
    std::string hashed;
  };
  const std::vector<Case> cases = {
      {"{user1000}.following", "user1000"},
      {"{user1000}.followers", "user1000"},
      {"foo{}{bar}", "foo{}{bar}"},  // the first tag is empty: the whole key
      {"foo{{bar}}zap", "{bar"},     // from the first "{" to the first "}" after it
      {"foo{bar}{zap}", "bar"},
      {"no tag", "no tag"},
      {"open{only", "open{only"},
      {"close}only{", "close}only{"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(HashTag(c.key), c.hashed);
  }
}

TEST(KeySlotTest, KeysOfOneTagShareASlot) {
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("{user1000}.followers"));
  // An empty tag hashes the whole key, and "{{bar}}" hashes "{bar" up to the first closing brace,
  // so each slot follows directly from Crc16 of that text.
  EXPECT_EQ(KeySlot("foo{}{bar}"), Crc16("foo{}{bar}") % kSlotCount);
  EXPECT_EQ(KeySlot("foo{{bar}}zap"), Crc16("{bar") % kSlotCount);
  // Slots the cluster itself reports for these keys (CLUSTER KEYSLOT).
  EXPECT_EQ(KeySlot("foo"), 12182);
  EXPECT_EQ(KeySlot("bar"), 5061);
  // 0x31C3 is 12739, which is below 16384, so the mask leaves the check value unchanged.
  EXPECT_EQ(KeySlot("123456789"), 0x31C3 % kSlotCount);
}

}  // namespace
}  // namespace dravik::service::redisdb
