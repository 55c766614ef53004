// json_memory_bench: what json::Parse costs in memory per byte of JSON text, for two
// shapes of a big platform reply: a list of warning-like records (objects of ten fields:
// 24-hex ids, names, numbers, booleans, time texts and a small nested object) and a list
// of one-digit numbers (2 bytes of text per value, the dearest shape per byte). For each
// it prints the peak rise of RSS during the decode, the RSS and the allocated bytes that
// the decoded value keeps, each divided by the text's size, and the decode speed.
// Single-threaded. Not run by ctest: its figures go into the README.
//
//   json_memory_bench [MiB]   (size of each text, default 64)
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/big_replies.h"
#include "service/util/json/json.h"

namespace {

namespace json = dravik::service::json;

// A "VmRSS" / "VmHWM" line of /proc/self/status, in bytes.
double StatusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) * 1024.0;  // kB
  }
  return 0;
}

// Sets VmHWM back to the RSS now, so that it shows the peak of what follows.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// Bytes handed out by malloc and not yet freed, mapped chunks included.
double Allocated() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd);
}

struct Figures {
  double peak = 0, retained_rss = 0, retained_alloc = 0, mb_per_s = 0;
};

bool Measure(const std::string& text, Figures& f) {
  malloc_trim(0);
  const double rss0 = StatusBytes("VmRSS"), alloc0 = Allocated();
  if (!ResetPeak()) {
    std::fprintf(stderr, "json_memory_bench: cannot reset the peak (/proc/self/clear_refs)\n");
    return false;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto v = json::Parse(text);
  const auto t1 = std::chrono::steady_clock::now();
  if (!v) {
    std::fprintf(stderr, "json_memory_bench: %s\n", v.error().Text().c_str());
    return false;
  }
  const double n = static_cast<double>(text.size());
  f.peak = (StatusBytes("VmHWM") - rss0) / n;
  f.retained_rss = (StatusBytes("VmRSS") - rss0) / n;
  f.retained_alloc = (Allocated() - alloc0) / n;
  f.mb_per_s = n / 1e6 / std::chrono::duration<double>(t1 - t0).count();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double mib = argc > 1 ? std::atof(argv[1]) : 64;
  if (mib <= 0) {
    std::fprintf(stderr, "usage: json_memory_bench [MiB of each text, default 64]\n");
    return 2;
  }
  const auto bytes = static_cast<size_t>(mib * 1024 * 1024);
  struct Shape {
    const char* name;
    std::function<std::string(size_t, size_t&)> make;
  };
  const Shape shapes[] = {{"warning records", dravik::bench::WarningRecords},
                          {"one-digit numbers", dravik::bench::OneDigitNumbers}};
  std::printf(
      "| shape | JSON | list elements | peak RSS rise / byte | RSS kept / byte | bytes allocated / byte | decode MB/s "
      "|\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const Shape& s : shapes) {
    size_t count = 0;
    const std::string text = s.make(bytes, count);
    Figures f;
    if (!Measure(text, f)) return 1;
    std::printf("| %s | %.1f MiB | %zu | %.1f | %.1f | %.1f | %.0f |\n", s.name,
                static_cast<double>(text.size()) / 1048576.0, count, f.peak, f.retained_rss, f.retained_alloc,
                f.mb_per_s);
    std::fflush(stdout);
  }
  return 0;
}
