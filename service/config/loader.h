// Configuration loading: reading a configuration file (JSON, YAML, TOML or
// KEY=value lines) into a tree with lower-cased keys, overriding the leaves it
// holds from the environment, and decoding the tree into a settings record
// with weak typing (texts read as numbers or booleans, lists split at ",").
// Stateless; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace dravik::service::config {

// Where to look for the configuration: a base name, its type and the folders.
struct Source {
  std::string name = "config";  // the base name when no path gives one
  std::string type = "env";     // the type when no path gives one
  std::vector<std::string> dirs;
};

// Splits each path at its last "/" into a folder (with the "/") and a file
// name, and the file name at its last "." into a base name and a type; the
// last path that gives a base name or a type sets it, every folder is kept.
Source SourceFromPaths(const std::vector<std::string>& paths);

// Finds "<name>.<ext>" in the folders (the extensions in the reader's order)
// and parses it as `type`.
Result<Value> ReadConfig(const Source& source);

// Parses a configuration text; object keys are lower-cased.
Result<Value> ParseConfig(std::string_view type, std::string_view text);

using Getenv = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// Replaces each leaf of the tree by the variable named by its upper-cased
// dotted path (MONGO.ADDR), when that variable is set and not empty.
void ApplyEnvironment(Value& tree, const Getenv& getenv = ProcessEnv);

// Weak decoding ------------------------------------------------------------------

Result<void> DecodeWeak(const Value& v, std::string& out, std::string_view field);
Result<void> DecodeWeak(const Value& v, bool& out, std::string_view field);
Result<void> DecodeWeak(const Value& v, double& out, std::string_view field);
Result<void> DecodeWeak(const Value& v, Value& out, std::string_view field);
Result<void> DecodeWeakInt(const Value& v, int64_t min, uint64_t max, std::string_view field, int64_t& s, uint64_t& u);

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Result<void> DecodeWeak(const Value& v, T& out,
                                                                                    std::string_view field) {
  int64_t s = 0;
  uint64_t u = 0;
  auto r = DecodeWeakInt(v, static_cast<int64_t>(std::numeric_limits<T>::min()),
                         static_cast<uint64_t>(std::numeric_limits<T>::max()), field, s, u);
  if (!r) return r;
  out = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
  return {};
}

template <class T>
Result<void> DecodeWeak(const Value& v, std::optional<T>& out, std::string_view field) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return DecodeWeak(v, *out, field);
}

template <class T>
Result<void> DecodeWeak(const Value& v, std::vector<T>& out, std::string_view field) {
  json::Array items;
  if (const json::Array* a = v.GetArray()) {
    items = *a;
  } else if (const std::string* s = v.GetString()) {
    // A text becomes the list of its parts between commas.
    size_t start = 0;
    if (!s->empty()) {
      for (size_t at; (at = s->find(',', start)) != std::string::npos; start = at + 1)
        items.push_back(s->substr(start, at - start));
      items.push_back(s->substr(start));
    }
  } else if (v.IsNull()) {
    out.clear();
    return {};
  } else if (const json::Object* o = v.GetObject(); o && o->empty()) {
    // An empty map reads as an empty list.
  } else {
    items.push_back(v);  // one value reads as a list of one
  }
  out.assign(items.size(), T{});
  for (size_t i = 0; i < items.size(); ++i) {
    auto r = DecodeWeak(items[i], out[i], field);
    if (!r) return r;
  }
  return {};
}

template <class T>
Result<void> DecodeWeak(const Value& v, json::List<T>& out, std::string_view field) {
  auto r = DecodeWeak(v, static_cast<std::vector<T>&>(out), field);
  if (r) out.set_nil(v.IsNull());
  return r;
}

template <json::Record T>
Result<void> DecodeWeak(const Value& v, T& out, std::string_view field = {}) {
  if (v.IsNull()) return {};
  const json::Object* o = v.GetObject();
  if (!o) return json::TypeError(v, "struct", field);
  for (const auto& m : *o) {
    Result<void> r;
    bool matched = false;
    json::ForEachField(out, [&](const auto& f, auto& dst) {
      if (!matched && json::KeyMatches(f.name, m.key)) {
        matched = true;
        r = DecodeWeak(m.value, dst, f.name);
      }
    });
    if (!r) return r;
  }
  return {};
}

}  // namespace dravik::service::config
