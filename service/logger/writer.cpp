#include "service/logger/writer.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace dravik::service::logger {

Result<void> FdWriter::Write(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Plain(Sprintf("write %s: %s", name_, std::error_code(errno, std::generic_category()).message()));
    }
    // A zero-byte write of a non-empty buffer would loop forever.
    if (n == 0) return errors::Plain(Sprintf("write %s: short write", name_));
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Leaked on purpose: lines may still be written while static objects are destroyed.
std::shared_ptr<Writer> Stdout() {
  static const auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDOUT_FILENO, "/dev/stdout"));
  return *w;
}

std::shared_ptr<Writer> Stderr() {
  static const auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDERR_FILENO, "/dev/stderr"));
  return *w;
}

}  // namespace dravik::service::logger
