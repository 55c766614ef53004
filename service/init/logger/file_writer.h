// MakeFileWriter: the writer behind the "file" output of NewLogger, built from
// the rotation settings of `Log` (OutputFile, RotationTime, RotationSize,
// MaxAge, RotationCount). The returned writer is owned by the logger and locks
// for itself; called once, during start-up.
#pragma once

#include <memory>

#include "service/config/config.h"
#include "service/errors/errors.h"
#include "service/logger/writer.h"

namespace dravik::service::init::logger {

// The rotating file writer (rotate.h) for settings whose OutputFile is not
// empty, on the system clock, or the error that kept it from being set up
// (NewLogger returns it unchanged).
Result<std::shared_ptr<service::logger::Writer>> MakeFileWriter(const config::Log& settings);

}  // namespace dravik::service::init::logger
