#include "internal/app/config/config.h"

#include <unistd.h>

#include <mutex>

#include "service/config/loader.h"
#include "service/logger/stdlog.h"
#include "service/util/json/json.h"

namespace dravik::internal::app::config {
namespace {

Config loaded;

}  // namespace

const Config* const C = &loaded;

service::Result<Config> Load(const std::vector<std::string>& paths) {
  using namespace service;
  for (const std::string& p : paths) {
    const size_t slash = p.rfind('/');
    const std::string file = slash == std::string::npos ? p : p.substr(slash + 1);
    // Without a "." neither the name nor the type can be told.
    if (file.find('.') == std::string::npos)
      return errors::Errorf("Fatal error config file:  config file %q has no extension (.json, .yaml, .toml)", p);
  }
  auto tree = service::config::ReadConfig(service::config::SourceFromPaths(paths));
  if (!tree) return errors::Errorf("Fatal error config file:  %s", tree.error());
  service::config::ApplyEnvironment(*tree);
  Config c;
  if (auto r = service::config::DecodeWeak(*tree, c); !r)
    return errors::Errorf("unable to decode into struct:  %s", r.error());
  return c;
}

void MustLoad(const std::vector<std::string>& paths) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto c = Load(paths);
    if (!c) service::logger::StdFatalf("%s", c.error().Text());
    loaded = std::move(*c);
  });
}

std::string PrintText(const Config& c) {
  auto text = service::json::MarshalMasked(c);
  if (!text) return "[CONFIG] JSON marshal error: " + text.error().Text();
  return service::json::Indent(*text, "", " ") + "\n";
}

void PrintWithJSON() {
  if (!C->PrintConfig) return;
  const std::string text = PrintText(*C);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace dravik::internal::app::config
