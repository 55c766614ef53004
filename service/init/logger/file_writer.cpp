#include "service/init/logger/file_writer.h"

namespace dravik::service::init::logger {

Result<std::shared_ptr<service::logger::Writer>> MakeFileWriter(const config::Log&) {
  return errors::Plain(std::string(kFileWriterUnavailable));
}

}  // namespace dravik::service::init::logger
