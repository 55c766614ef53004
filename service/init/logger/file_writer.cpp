/*
 * Copies the rotation settings of Log into RotateOptions, builds the rotating file writer from
 * them and hands it back as a plain logger Writer.
 */
#include "service/init/logger/file_writer.h"

#include "service/init/logger/rotate.h"

namespace dravik::service::init::logger {

Result<std::shared_ptr<service::logger::Writer>> MakeFileWriter(const config::Log& settings) {
  RotateOptions options;
  options.output_file = settings.OutputFile;
  // RotationTime and MaxAge are read as whole minutes.
  options.rotation_time = std::chrono::minutes(settings.RotationTime);
  options.rotation_size = settings.RotationSize;
  options.max_age = std::chrono::minutes(settings.MaxAge);
  options.rotation_count = settings.RotationCount;
  auto w = RotatingFileWriter::New(std::move(options));
  if (!w) return w.error();
  return std::shared_ptr<service::logger::Writer>(std::move(*w));
}

}  // namespace dravik::service::init::logger
