#include "tests/e2e/child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace dravik::e2e {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Child::Child(const std::vector<std::string>& argv, const std::string& dir, const std::string& name,
             const std::map<std::string, std::string>& env)
    : out_path_(dir + "/" + name + ".stdout"), err_path_(dir + "/" + name + ".stderr") {
  // Everything the child needs is made before fork: after it, in a process with threads,
  // only async-signal-safe calls are allowed.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_text;
  env_text.reserve(merged.size());
  for (const auto& [k, v] : merged) env_text.push_back(std::string(k).append("=").append(v));
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || null < 0) return;
  sigset_t all;
  sigemptyset(&all);
  pid_ = ::fork();
  if (pid_ == 0) {
    // The program's own signal handling must start from the defaults, whatever the runner set.
    for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE}) ::signal(s, SIG_DFL);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Descriptors of the test itself (its Redis and MongoDB connections) must not outlive it
    // in the child: not every library opens them close-on-exec.
    ::close_range(3, ~0U, 0);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  ::close(null);
}

Child::~Child() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    (void)Wait(std::chrono::seconds(5));
  }
}

std::string Child::Stdout() const { return ReadAll(out_path_); }
std::string Child::Stderr() const { return ReadAll(err_path_); }

void Child::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  Eventually(
      [&] {
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
      },
      timeout);
  return status_;
}

bool Child::Running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)); }

bool Child::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Stderr().find(text) != std::string::npos; }, timeout);
}

bool Child::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Stdout().find(text) != std::string::npos; }, timeout);
}

}  // namespace dravik::e2e
