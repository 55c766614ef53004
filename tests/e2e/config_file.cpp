#include "tests/e2e/config_file.h"

#include <fstream>

#include "service/util/json/json.h"

namespace dravik::e2e {
namespace {

namespace json = service::json;

// JSON's scalar forms are also YAML's (flow style) and TOML's for what a configuration holds.
std::string Scalar(const json::Value& v) {
  auto text = json::Marshal(v);
  return text ? *text : std::string("\"\"");
}

}  // namespace

const char* Extension(Format f) {
  switch (f) {
    case Format::kJSON: return "json";
    case Format::kYAML: return "yaml";
    case Format::kTOML: return "toml";
  }
  return "";
}

std::string Render(const json::Object& config, Format f) {
  if (f == Format::kJSON) {
    auto text = json::MarshalIndent(json::Value(config), "", "  ");
    return text ? *text + "\n" : std::string("{}\n");
  }
  std::string out, tables;
  for (const auto& [key, value] : config) {
    const json::Object* section = value.GetObject();
    if (section == nullptr) {
      out += key + (f == Format::kYAML ? ": " : " = ") + Scalar(value) + "\n";
    } else if (f == Format::kYAML) {
      out += key + ":\n";
      for (const auto& [k, v] : *section) out += "  " + k + ": " + Scalar(v) + "\n";
    } else {
      // TOML: tables after every top-level key, or those keys would belong to the last table.
      tables += "\n[" + key + "]\n";
      for (const auto& [k, v] : *section) tables += k + " = " + Scalar(v) + "\n";
    }
  }
  return out + tables;
}

std::string WriteConfig(const json::Object& config, Format f, const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name + "." + Extension(f);
  std::ofstream(path, std::ios::binary) << Render(config, f);
  return path;
}

}  // namespace dravik::e2e
