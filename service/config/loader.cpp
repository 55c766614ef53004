/*
 * Reads a configuration file in JSON, YAML, TOML or KEY=value form into one json Value tree with
 * lower-cased keys. Environment variables can then replace its leaves, and lenient conversions
 * fill records from the tree. SourceFromPaths turns paths into a name, a type and search
 * directories. ReadConfig tries the name with each known extension in each directory and hands the
 * first file found to ParseConfig, which picks the parser by the source's type, not by the found
 * extension. ApplyEnvironment then walks the tree, and the DecodeWeak functions convert between
 * strings, bools and numbers as each leaf is assigned.
 */
#include "service/config/loader.h"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/util/strings/strings.h"

namespace dravik::service::config {
namespace {

// Keys compare without regard to case: the tree keeps them lower-cased, and a
// later key that differs only in case replaces the earlier one.
void PutLower(json::Object& o, std::string_view key, Value v) { o.Set(strings::ToLowerASCII(key), std::move(v)); }

// YAML ---------------------------------------------------------------------------

Value FromYamlScalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() != "?") return s;  // quoted or explicitly tagged: a text
  // Plain scalars that are empty or a null word become null; the three casings of true and false
  // become bools.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // Integers take an optional sign, then 0x for hex or 0o for octal, so '-0x1F' gives -31. A
  // magnitude too large for int64 fails here and falls through to the float attempt.
  int64_t i = 0;
  std::string_view digits = s;
  int base = 10;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o')) {
    base = digits[1] == 'x' ? 16 : 8;
    digits.remove_prefix(2);
  }
  if (!digits.empty()) {
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), i, base);
    if (res.ec == std::errc() && res.ptr == digits.data() + digits.size()) return neg ? -i : i;
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return HUGE_VAL;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  // Anything else that from_chars reads whole as a double, such as '1.5' or '1e3', becomes a
  // double; the rest stays text.
  double d = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), d);
  if (res.ec == std::errc() && res.ptr == s.data() + s.size()) return d;
  return s;
}

Value FromYaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      json::Object o;
      // Keys go through PutLower, so 'Port' and 'port' in one map keep only the later value.
      for (const auto& kv : n) PutLower(o, kv.first.Scalar(), FromYaml(kv.second));
      return o;
    }
    case YAML::NodeType::Sequence: {
      json::Array a;
      for (const auto& e : n) a.push_back(FromYaml(e));
      return a;
    }
    case YAML::NodeType::Scalar: return FromYamlScalar(n);
    // Null and undefined nodes become a null Value.
    default: return Value();
  }
}

// TOML ---------------------------------------------------------------------------

Value FromToml(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    json::Object o;
    for (const auto& [k, v] : *t) PutLower(o, k.str(), FromToml(v));
    return o;
  }
  if (const auto* a = n.as_array()) {
    json::Array out;
    for (const auto& e : *a) out.push_back(FromToml(e));
    return out;
  }
  // TOML scalars keep their own type: string, integer, float or bool. A node of none of the
  // handled types yields an empty string.
  if (const auto* s = n.as_string()) return s->get();
  if (const auto* i = n.as_integer()) return i->get();
  if (const auto* f = n.as_floating_point()) return f->get();
  if (const auto* b = n.as_boolean()) return b->get();
  std::ostringstream text;  // dates and times keep their written form
  if (const auto* d = n.as_date()) text << d->get();
  if (const auto* t = n.as_time()) text << t->get();
  if (const auto* dt = n.as_date_time()) text << dt->get();
  return text.str();
}

// JSON ---------------------------------------------------------------------------

Value LowerKeys(Value v) {
  if (json::Object* o = v.GetObject()) {
    json::Object out;
    // Keys are rebuilt through PutLower, and arrays are entered too, so objects inside lists also
    // get lower-cased keys.
    for (auto& m : *o) PutLower(out, m.key, LowerKeys(std::move(m.value)));
    return out;
  }
  if (json::Array* a = v.GetArray())
    for (Value& e : *a) e = LowerKeys(std::move(e));
  return v;
}

// KEY=value lines ----------------------------------------------------------------

Result<Value> FromEnvLines(std::string_view text) {
  // Reading stops at the last line even without a final newline. For "A=1\nB=2", the second pass
  // finds no '\n', takes B=2 and breaks. Empty text ends after one skipped blank line.
  json::Object o;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Blank lines and lines starting with '#' are skipped, after blanks and a trailing '\r' are
    // trimmed.
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export ") line.remove_prefix(7);
    const size_t eq = line.find('=');
    // A line without '=' fails the whole parse. The key keeps any blanks before '=' and the value
    // any after it.
    if (eq == std::string_view::npos) return errors::Errorf("unexpected character in line %q", line);
    std::string_view value = line.substr(eq + 1);
    // One matching pair of single or double quotes is stripped, so 'a b' in quotes becomes a b.
    // Nothing inside is unescaped.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // Every value is stored as a string under a lower-cased key.
    PutLower(o, line.substr(0, eq), std::string(value));
    if (end == text.size()) break;
  }
  return Value(std::move(o));
}

// Walks to each leaf, joining lower-case keys with dots, and looks up the upper-cased path:
// http.port becomes HTTP.PORT. A set, non-empty variable replaces the leaf with a string, whatever
// its type was. Arrays and empty objects count as leaves, and only keys already in the tree are
// visited, so a variable for an absent key adds nothing.
void Override(Value& v, const std::string& path, const Getenv& getenv) {
  if (json::Object* o = v.GetObject(); o && !o->empty()) {
    for (auto& m : *o) Override(m.value, path.empty() ? m.key : path + "." + m.key, getenv);
    return;
  }
  // A root that is not a non-empty object has no path and is left alone.
  if (path.empty()) return;
  if (auto env = getenv(strings::ToUpperASCII(path)); env && !env->empty()) v = *env;
}

}  // namespace

// Later paths overwrite the name and type, and each path with a directory adds it, keeping its
// trailing '/'. 'conf/app.yaml' gives dir 'conf/', name 'app' and type 'yaml'. '.env' has an empty
// base, so it sets only the type 'env'.
Source SourceFromPaths(const std::vector<std::string>& paths) {
  Source s;
  for (const std::string& p : paths) {
    const size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : p.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? p : p.substr(slash + 1);
    const size_t dot = file.rfind('.');
    const std::string base = dot == std::string::npos ? file : file.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
    if (!base.empty()) s.name = base;
    if (!ext.empty()) s.type = ext;
    if (!dir.empty()) s.dirs.push_back(dir);
  }
  return s;
}

Result<Value> ParseConfig(std::string_view type, std::string_view text) {
  // The type is matched without regard to case, so 'YAML' and 'yaml' select the same parser.
  const std::string t = strings::ToLowerASCII(type);
  if (t == "json") {
    auto v = json::Parse(text);
    if (!v) return v.error();
    // json::Parse output goes through LowerKeys so JSON reaches callers with the same lower-cased
    // keys as the other formats.
    return LowerKeys(std::move(*v));
  }
  if (t == "yaml" || t == "yml") {
    try {
      const YAML::Node root = YAML::Load(std::string(text));
      Value v = FromYaml(root);
      // An empty document loads as null and is accepted as an empty object. A list or scalar at
      // the top is rejected.
      if (v.IsNull()) return Value(json::Object());
      if (!v.IsObject()) return errors::Plain("yaml: the document is not a map of keys");
      return v;
    } catch (const YAML::Exception& e) {
      return errors::Plain(std::string("yaml: ") + e.what());
    }
  }
  if (t == "toml") {
    try {
      const toml::table table = toml::parse(text);
      // Keys are lower-cased during conversion, so no LowerKeys pass is needed.
      return FromToml(table);
    } catch (const toml::parse_error& e) {
      std::ostringstream msg;
      msg << "toml: " << e.description() << " (line " << e.source().begin.line << ")";
      return errors::Plain(msg.str());
    }
  }
  if (t == "env" || t == "dotenv") return FromEnvLines(text);
  // Any other type, including an empty one, is an error.
  return errors::Errorf("Unsupported Config Type %q", type);
}

Result<Value> ReadConfig(const Source& source) {
  // Order matters: in each directory, the first extension naming a regular file wins, so app.json
  // beats app.yaml. An earlier directory beats a later one.
  static constexpr const char* kExtensions[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                                "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};
  namespace fs = std::filesystem;
  std::string locations = "[";
  for (const std::string& dir : source.dirs) {
    std::error_code ec;
    // Errors go into ec rather than throwing, so a candidate that cannot be checked is treated as
    // missing.
    const fs::path abs = fs::absolute(dir, ec);
    for (const char* ext : kExtensions) {
      const fs::path file = abs / (source.name + "." + ext);
      if (!fs::is_regular_file(file, ec)) continue;
      std::ifstream in(file, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      if (!in && !in.eof()) return errors::Errorf("open %s: %s", file.string(), errors::ErrnoText(errno));
      // Parsed with source.type, not with the extension of the file just found.
      return ParseConfig(source.type, text.str());
    }
    // Reached only for directories with no match, so the message lists every directory searched.
    // Each is normalized, stripped of a trailing '/' unless it is the root, quoted and separated
    // by one blank. No directories gives [].
    if (locations.size() > 1) locations += ' ';
    std::string clean = abs.lexically_normal().string();
    if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    locations += Quote(clean);
  }
  locations += ']';
  return errors::Errorf("Config File %q Not Found in %s", source.name, locations);
}

// An unset variable gives nullopt. A set but empty one gives an empty string, which the override
// step ignores.
std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void ApplyEnvironment(Value& tree, const Getenv& getenv) { Override(tree, "", getenv); }

// Weak decoding ------------------------------------------------------------------

Result<void> DecodeWeak(const Value& v, std::string& out, std::string_view field) {
  // Null leaves out unchanged. Bools become "1" or "0", and integers become decimal text. Doubles
  // use shortest fixed notation, so 1.5 gives "1.5" and 1e20 gives "100000000000000000000", well
  // inside the 512-byte buffer. Arrays and objects are type errors.
  switch (v.kind()) {
    case Value::Kind::kNull: return {};
    case Value::Kind::kString: out = *v.GetString(); return {};
    case Value::Kind::kBool: out = *v.GetBool() ? "1" : "0"; return {};
    case Value::Kind::kInt: out = std::to_string(*v.GetInt()); return {};
    case Value::Kind::kDouble: {
      char buf[512];
      auto res = std::to_chars(buf, buf + sizeof buf, *v.GetDouble(), std::chars_format::fixed);
      out.assign(buf, res.ptr);
      return {};
    }
    default: return json::TypeError(v, "string", field);
  }
}

Result<void> DecodeWeak(const Value& v, bool& out, std::string_view field) {
  // Numbers are true when non-zero. Strings accept 1, t, T and three casings of true, or empty, 0,
  // f, F and three casings of false; 'yes' fails.
  switch (v.kind()) {
    case Value::Kind::kNull: return {};
    case Value::Kind::kBool: out = *v.GetBool(); return {};
    case Value::Kind::kInt: out = *v.GetInt() != 0; return {};
    case Value::Kind::kDouble: out = *v.GetDouble() != 0; return {};
    case Value::Kind::kString: {
      const std::string& s = *v.GetString();
      if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True")
        return out = true, Result<void>();
      if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
        return out = false, Result<void>();
      return errors::Errorf("cannot parse '%s' as bool: invalid syntax", field);
    }
    default: return json::TypeError(v, "bool", field);
  }
}

Result<void> DecodeWeak(const Value& v, double& out, std::string_view field) {
  if (v.IsNull()) return {};
  // Integers and doubles pass through Number() and bools give 1 or 0. A string must parse whole,
  // so "2.5" works and "2.5s" fails.
  if (auto n = v.Number()) return out = *n, Result<void>();
  if (const bool* b = v.GetBool()) return out = *b ? 1 : 0, Result<void>();
  if (const std::string* s = v.GetString()) {
    double d = 0;
    auto res = std::from_chars(s->data(), s->data() + s->size(), d);
    if (res.ec == std::errc() && res.ptr == s->data() + s->size()) return out = d, Result<void>();
    return errors::Errorf("cannot parse '%s' as float: invalid syntax", field);
  }
  return json::TypeError(v, "float64", field);
}

Result<void> DecodeWeak(const Value& v, Value& out, std::string_view) {
  // The value is copied as is, with no conversion and no error.
  out = v;
  return {};
}

// Fills both a signed and an unsigned result, with min and max as the target's range. Null sets
// both to 0, bools give 0 or 1, and doubles are truncated toward zero, so -2.7 gives -2. Infinity
// and NaN are rejected.
Result<void> DecodeWeakInt(const Value& v, int64_t min, uint64_t max, std::string_view field, int64_t& s, uint64_t& u) {
  Value n = v;
  if (v.IsNull()) {
    s = 0, u = 0;
    return {};
  }
  if (const bool* b = v.GetBool()) n = *b ? 1 : 0;
  if (const double* d = v.GetDouble()) {
    if (!std::isfinite(*d)) return json::TypeError(v, "integer", field);
    n = std::trunc(*d);  // fractions are dropped
  }
  if (const std::string* t = v.GetString()) {
    // Decimal, or 0x, 0o and 0 prefixes for other bases.
    std::string_view str = *t;
    bool neg = false;
    // Strings take a sign, then 0x, 0o or a lone leading 0 for the base: "010" is 8 and "0x1f" is
    // 31. "0" alone stays decimal, and "08" fails as octal.
    if (!str.empty() && (str[0] == '-' || str[0] == '+')) neg = str[0] == '-', str.remove_prefix(1);
    int base = 10;
    if (str.size() > 2 && str[0] == '0' && (str[1] == 'x' || str[1] == 'X'))
      base = 16, str.remove_prefix(2);
    else if (str.size() > 2 && str[0] == '0' && (str[1] == 'o' || str[1] == 'O'))
      base = 8, str.remove_prefix(2);
    else if (str.size() > 1 && str[0] == '0')
      base = 8, str.remove_prefix(1);
    uint64_t mag = 0;
    auto res = std::from_chars(str.data(), str.data() + str.size(), mag, base);
    // The empty check catches a bare sign; from_chars rejects a second sign, so "--1" fails.
    if (str.empty() || res.ec != std::errc() || res.ptr != str.data() + str.size())
      return errors::Errorf("cannot parse '%s' as int: strconv.ParseInt: parsing %q: invalid syntax", field, *t);
    if (neg) {
      // A negative magnitude may reach 2^63, so "-9223372036854775808" wraps exactly to INT64_MIN.
      if (mag > uint64_t{1} << 63) return errors::Errorf("cannot parse '%s', %s overflows int", field, *t);
      n = static_cast<int64_t>(0 - mag);
    } else if (mag > static_cast<uint64_t>(INT64_MAX)) {
      // Above INT64_MAX, only a target whose max allows it is filled, setting both results
      // directly and skipping DecodeInt.
      if (mag > max) return errors::Errorf("cannot parse '%s', %s overflows int", field, *t);
      u = mag, s = static_cast<int64_t>(mag);
      return {};
    } else {
      n = static_cast<int64_t>(mag);
    }
  }
  // The converted value, not the original, goes on to json::DecodeInt together with min and max.
  return json::DecodeInt(n.IsDouble() ? Value(*n.GetDouble()) : n, min, max, "integer", field, s, u);
}

}  // namespace dravik::service::config
