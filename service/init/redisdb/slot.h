// Hash slots of a Redis cluster: CRC16 (XMODEM, as the cluster computes it)
// of the key, or of its hash tag "{...}" when it has a non-empty one.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace dravik::service::redisdb {

inline constexpr int kSlotCount = 16384;

// CRC16/XMODEM: polynomial 0x1021, initial value 0, no reflection.
uint16_t Crc16(std::string_view data);

// The part of `key` that is hashed: the text between the first "{" and the
// first "}" after it when that text is not empty, else the whole key.
std::string_view HashTag(std::string_view key);

// The key's slot, 0 to 16383.
int KeySlot(std::string_view key);

}  // namespace dravik::service::redisdb
