// NewLogger: applies the `Log` settings to the process-wide logger at
// start-up (level, line format, output). Call it once, from the start-up
// thread, before workers start logging.
#pragma once

#include "service/config/config.h"
#include "service/errors/errors.h"
#include "service/init/connector.h"

namespace dravik::service::init::logger {

// Sets the level to Level, the format by Format ("json" exactly for JSON
// lines) and the output by Output: "stdout", "stderr", or "file" with a
// non-empty OutputFile for the rotating file writer; every other value keeps
// the output as it is. Fails only when the file writer cannot be set up: then
// no clean-up action is returned and the output is unchanged. The clean-up
// action does nothing (a file output stays open until the process ends); it
// is returned so that clean-ups chain uniformly.
Result<Cleanup> NewLogger(const config::Log& settings);

}  // namespace dravik::service::init::logger
