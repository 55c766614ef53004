// dravik: the statistics node service. Parses the command line and runs the
// service; a start-up failure ends the process with status 1 after its line.
#include <CLI/CLI.hpp>

#include "internal/app/app.h"
#include "service/logger/logger.h"

namespace {
constexpr const char* VERSION = "v3.0.25";
}  // namespace

int main(int argc, char** argv) {
  using namespace dravik;
  namespace logger = service::logger;
  logger::SetVersion(VERSION);
  const service::Context ctx = logger::NewTagContext(service::Context::Background(), "__main__");

  CLI::App cli("统计处理节点服务", "dravik");
  cli.set_version_flag("-v,--version", std::string("dravik version ") + VERSION);
  std::string conf;
  cli.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)")->required();
  try {
    cli.parse(argc, argv);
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
