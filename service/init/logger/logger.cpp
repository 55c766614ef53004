/*
 * Applies the Log settings to the process-wide logger: level and format on every call, then an
 * output picked by exact match on Output, with the rotating file writer built for a named file.
 */
#include "service/init/logger/logger.h"

#include <string_view>

#include "service/init/logger/file_writer.h"
#include "service/logger/logger.h"

namespace dravik::service::init::logger {
namespace {

constexpr std::string_view kStdout = "stdout";
constexpr std::string_view kStderr = "stderr";
constexpr std::string_view kFile = "file";

}  // namespace

Result<Cleanup> NewLogger(const config::Log& settings) {
  // Level and format are set before the output is chosen, so they stay applied even when the file
  // writer fails.
  service::logger::SetLevel(settings.Level);
  service::logger::SetFormatter(settings.Format);
  if (settings.Output == kStdout) {
    service::logger::SetOutput(service::logger::Stdout());
  } else if (settings.Output == kStderr) {
    service::logger::SetOutput(service::logger::Stderr());
  } else if (settings.Output == kFile && !settings.OutputFile.empty()) {
    // A failure returns before SetOutput, so the earlier output stays in place.
    auto w = MakeFileWriter(settings);
    if (!w) return w.error();
    service::logger::SetOutput(std::move(*w));
  }
  // Hook settings (EnableHook, HookLevels, Hook, ...) are carried but not read.
  return Cleanup([] {});
}

}  // namespace dravik::service::init::logger
