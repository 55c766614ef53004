// Configuration files for end-to-end runs: one configuration (an object of sections and
// scalars) written as JSON, YAML or TOML. Stateless; any thread.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/e2e/config_file.h is for tests only: link dravik_e2e_support"
#endif

#include <string>

#include "service/util/json/value.h"

namespace dravik::e2e {

enum class Format { kJSON, kYAML, kTOML };

const char* Extension(Format f);  // "json", "yaml", "toml"

// `config`: top-level scalars and sections (objects of scalars and lists of texts).
std::string Render(const service::json::Object& config, Format f);

// Writes the rendered configuration to dir/<name>.<extension> and returns the path.
std::string WriteConfig(const service::json::Object& config, Format f, const std::string& dir, const std::string& name);

}  // namespace dravik::e2e
