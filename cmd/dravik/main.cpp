// dravik: the statistics node service. Parses the command line and runs the
// service; a start-up failure ends the process with status 1 after its line.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "internal/app/app.h"
#include "service/logger/logger.h"

namespace {
constexpr const char* VERSION = DRAVIK_VERSION;

// Fixed allocator thresholds instead of glibc's sliding ones. Sliding, they
// rise after the first big job (a 64 MiB reply) to 32 MiB for mapping and
// 64 MiB for trimming, and then each thread's arena keeps up to 64 MiB of
// freed memory at its top, which malloc_trim (the job worker's, when it goes
// idle) does not reach outside the main arena: about 60 MiB stayed resident
// after such a job. Mapping from 32 MiB is where the sliding value ends up;
// trimming above 4 MiB returns that memory as it is freed. A lower trim
// threshold (128 KiB) halves the jobs per second under load: the top of the
// heap is then given back and faulted in again over and over.
// Called first in main, before any thread starts.
void TuneAllocator() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  mallopt(M_TRIM_THRESHOLD, 4 << 20);   // NOLINT(concurrency-mt-unsafe)
#endif
}

// Long options may also come with a single dash ("-conf x", "-conf=x",
// "-version"), and the short one with "=" ("-c=x"): such arguments are
// given their usual forms. Nothing after "--" is touched.
std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    std::string& a = args[i];
    for (const std::string name : {"-conf", "-help", "-version"})
      if (a == name || a.starts_with(name + "=")) a.insert(0, "-");
    if (a.starts_with("-c=")) a.replace(0, 3, "--conf=");
  }
  return args;
}

int Main(int argc, char** argv) {
  using namespace dravik;
  namespace logger = service::logger;
  logger::SetVersion(VERSION);
  const service::Context ctx = logger::NewTagContext(service::Context::Background(), "__main__");

  CLI::App cli("统计处理节点服务", "dravik");
  cli.set_version_flag("-v,--version", std::string("dravik version ") + VERSION);
  std::string conf;
  cli.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)")->required();
  cli.failure_message(CLI::FailureMessage::help);  // a wrong command line shows the help too
  std::vector<std::string> args = Arguments(argc, argv);
  std::vector<char*> arg_ptrs;
  arg_ptrs.reserve(args.size());
  for (auto& a : args) arg_ptrs.push_back(a.data());
  try {
    cli.parse(static_cast<int>(arg_ptrs.size()), arg_ptrs.data());
  } catch (const CLI::CallForHelp& e) {
    return cli.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    (void)cli.exit(e);
    logger::WithContext(ctx).Errorf("%s", e.what());
    return 1;
  }

  auto r = internal::app::Run(ctx, {internal::app::SetConfigFile(conf), internal::app::SetVersion(VERSION)});
  if (!r) {
    logger::WithContext(ctx).Errorf("%s", r.error().Text());
    return 1;
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  TuneAllocator();
  // Our code returns its errors; what could still be thrown here is an
  // allocation failure, which ends the process with a line as any failure does.
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dravik: %s\n", e.what());
  } catch (...) {
    std::fputs("dravik: unknown exception\n", stderr);
  }
  return 1;
}
