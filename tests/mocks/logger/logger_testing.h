// Test helpers of the logger: CaptureWriter keeps every line it is given,
// FailingWriter refuses them all (both safe for any thread), and the fixed
// instant that tests write their entries at. For tests only.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/mocks/logger/logger_testing.h is for tests only: link dravik_logger_mocks"
#endif

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/logger/writer.h"

namespace dravik::service::logger {

// 2021-06-01 08:17:05 in Shanghai (00:17:05 UTC).
inline std::chrono::system_clock::time_point TestInstant() {
  using namespace std::chrono;
  return sys_days{year{2021} / June / 1} + 17min + 5s;
}

// A text line of an entry at TestInstant() in Shanghai: its time pair, then `rest`.
inline std::string ShanghaiText(std::string_view rest) {
  return "time=\"2021-06-01T08:17:05+08:00\"" + std::string(rest);
}

class CaptureWriter final : public Writer {
 public:
  Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  // The lines in the order they were written, one per Write call.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class FailingWriter final : public Writer {
 public:
  explicit FailingWriter(std::string text) : text_(std::move(text)) {}
  Result<void> Write(std::string_view) override { return errors::Plain(text_); }

 private:
  std::string text_;
};

}  // namespace dravik::service::logger
