// DiscardLogs: for fuzz targets whose code logs. Every line is still
// formatted (debug level), then dropped.
#pragma once

#ifndef DRAVIK_TESTING
#error "fuzz/discard_logs.h is for tests only: link dravik_fuzz_support"
#endif

#include <memory>
#include <string_view>

#include "service/logger/logger.h"

namespace dravik::fuzz {

inline void DiscardLogs() {
  class Discard final : public service::logger::Writer {
   public:
    service::Result<void> Write(std::string_view) override { return {}; }
  };
  service::logger::SetOutput(std::make_shared<Discard>());
  service::logger::SetLevel(service::logger::DebugLevel);
}

}  // namespace dravik::fuzz
