// MakeFileWriter: the writer behind the "file" output of NewLogger, built from
// the rotation settings of `Log` (OutputFile, RotationTime, RotationSize,
// MaxAge, RotationCount). The returned writer is owned by the logger and must
// lock for itself; called once, during start-up.
#pragma once

#include <memory>

#include "service/config/config.h"
#include "service/errors/errors.h"
#include "service/logger/writer.h"

namespace dravik::service::init::logger {

// The text of the error that MakeFileWriter returns while this build has no
// rotating file writer.
inline constexpr std::string_view kFileWriterUnavailable = "rotating file writer is unavailable";

// The rotating file writer for settings whose OutputFile is not empty, or the
// error that kept it from being set up (NewLogger returns it unchanged).
// This is the one place the rotating writer is plugged in: its package
// implements this function in file_writer.cpp; until then it fails with
// kFileWriterUnavailable.
Result<std::shared_ptr<service::logger::Writer>> MakeFileWriter(const config::Log& settings);

}  // namespace dravik::service::init::logger
