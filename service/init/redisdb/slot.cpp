/*
 * Maps a key to one of 16384 cluster slots: the CRC16 of its hash tag, or of the whole key when it
 * has none.
 */
#include "service/init/redisdb/slot.h"

namespace dravik::service::redisdb {

uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char byte : data) {
    crc ^= static_cast<uint16_t>(byte) << 8;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

std::string_view HashTag(std::string_view key) {
  const size_t open = key.find('{');
  if (open == std::string_view::npos) return key;
  const size_t close = key.find('}', open + 1);
  // An empty tag, as in "foo{}{bar}" where close is open + 1, hashes the whole key.
  if (close == std::string_view::npos || close == open + 1) return key;
  return key.substr(open + 1, close - open - 1);
}

// Because the slot count is a power of two, masking with 16383 gives the same result as taking the
// CRC modulo 16384.
int KeySlot(std::string_view key) { return Crc16(HashTag(key)) & (kSlotCount - 1); }

}  // namespace dravik::service::redisdb
