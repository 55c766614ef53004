// Child: one run of a program as a child process, its standard output and error in files of
// the test's directory, for end-to-end tests. The test thread that starts it owns it; the
// destructor kills a child that still runs, so no test leaves one behind.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/e2e/child.h is for tests only: link dravik_e2e_support"
#endif

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dravik::e2e {

class Child {
 public:
  // Starts `argv` in `dir` with this process's environment plus `env`; stdout and stderr
  // go to dir/<name>.stdout and dir/<name>.stderr.
  Child(const std::vector<std::string>& argv, const std::string& dir, const std::string& name,
        const std::map<std::string, std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  std::string Stdout() const;
  std::string Stderr() const;

  void Signal(int sig) const;
  // The exit status once the child has ended (128 + n when killed by signal n), or none
  // when it still runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

  // Polls until `text` is in the child's stderr (or stdout) and returns whether it came.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The whole file, empty when it cannot be read.
std::string ReadAll(const std::string& path);
// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace dravik::e2e
