// Big platform replies for the memory benchmarks: deterministic JSON texts of a given
// size, a list of warning-like records and a list of one-digit numbers. Stateless.
#pragma once

#ifndef DRAVIK_TESTING
#error "bench/big_replies.h is for tests only: link dravik_bench_replies"
#endif

#include <cstddef>
#include <cstdint>
#include <string>

namespace dravik::bench {

// A deterministic source of hex digits and small numbers.
struct Lcg {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t Next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s >> 33;
  }
  void Hex(std::string& out, int n) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < n; ++i) out += kHex[Next() & 15];
  }
};

// A list of warning records of at most `bytes` (about 300 bytes each), each like
// {"id":"<24 hex>","name":"温度过高 pump 17","level":3,"value":87.25,"confirmed":false,
//  "archived":true,"createTime":"2024-01-31 10:00:00","updateTime":"2024-01-31 10:05:00",
//  "assetId":"<24 hex>","source":{"id":"<24 hex>","type":"device","table":"pumps"}}
inline std::string WarningRecords(size_t bytes, size_t& count) {
  std::string s, rec;
  s.reserve(bytes);
  s += '[';
  Lcg r;
  count = 0;
  for (;;) {
    rec.clear();
    rec += R"({"id":")";
    r.Hex(rec, 24);
    rec += R"(","name":"温度过高 pump )" + std::to_string(r.Next() % 1000);
    rec += R"(","level":)" + std::to_string(r.Next() % 5);
    rec += R"(,"value":)" + std::to_string(r.Next() % 10000) + "." + std::to_string(r.Next() % 100);
    rec += R"(,"confirmed":)";
    rec += (r.Next() & 1) ? "true" : "false";
    rec += R"(,"archived":)";
    rec += (r.Next() & 1) ? "true" : "false";
    rec += R"(,"createTime":"2024-01-31 10:00:00","updateTime":"2024-01-31 10:05:00","assetId":")";
    r.Hex(rec, 24);
    rec += R"(","source":{"id":")";
    r.Hex(rec, 24);
    rec += R"(","type":"device","table":"pumps"}})";
    if (s.size() + rec.size() + 2 > bytes) break;  // a comma before it, the "]" after
    if (count++) s += ',';
    s += rec;
  }
  s += ']';
  return s;
}

// "[1,2,...,9,0,1,...]" of at most `bytes`: 2 bytes of text per value.
inline std::string OneDigitNumbers(size_t bytes, size_t& count) {
  std::string s;
  s.reserve(bytes);
  s += '[';
  count = 0;
  while (s.size() + 3 <= bytes) {
    if (count) s += ',';
    s += static_cast<char>('0' + (++count % 10));
  }
  s += ']';
  return s;
}

}  // namespace dravik::bench
