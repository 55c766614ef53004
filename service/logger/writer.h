// Writer: where the logger's finished lines go. The logger owns its writer
// through a shared_ptr and calls Write under its own lock, one whole line per
// call; a writer shared by several loggers must lock for itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "service/errors/errors.h"

namespace dravik::service::logger {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one whole line (it ends in "\n") or says why it could not.
  // Nothing is buffered: when Write returns, the line has left the process.
  virtual Result<void> Write(std::string_view line) = 0;
};

// Writes straight to a file descriptor with ::write, retrying after partial
// writes and EINTR, so a line is never split by buffering. The descriptor is
// borrowed, never closed. Safe to call from any thread.
class FdWriter final : public Writer {
 public:
  // `name` names the descriptor in errors ("write /dev/stderr: ...").
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<void> Write(std::string_view line) override;

 private:
  int fd_;
  std::string name_;
};

// The process's standard output and standard error; each call returns the
// same writer.
std::shared_ptr<Writer> Stdout();
std::shared_ptr<Writer> Stderr();

}  // namespace dravik::service::logger
