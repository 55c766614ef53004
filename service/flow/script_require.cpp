// require(): CommonJS modules from .js files below the module directory;
// no built-in modules. Each heap caches its modules by canonical path.
#include <fstream>
#include <system_error>

#include "service/flow/script_internal.h"

namespace dravik::service::flow::script_internal {
namespace {

namespace fs = std::filesystem;

constexpr const char kDirKey[] = DUK_HIDDEN_SYMBOL("dir");
constexpr const char kModulesKey[] = DUK_HIDDEN_SYMBOL("modules");
constexpr std::string_view kWrapHead = "function (exports, require, module) {";
constexpr std::string_view kWrapTail = "\n}";

// Whether p (normalised) is root itself or below it.
bool Inside(const fs::path& root, const fs::path& p) {
  const fs::path rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

bool Refuse(ModuleLookup* out, std::string_view id, std::string_view why) {
  out->error = "require: module '";
  out->error.append(id);
  out->error += "' ";
  out->error.append(why);
  return false;
}

bool Resolve(const fs::path& root, std::string_view id_cesu, std::string_view from_dir, size_t max_bytes,
             ModuleLookup* out) {
  *out = ModuleLookup();
  const std::string id = ToUtf8(id_cesu);
  if (id.empty() || id.find('\0') != std::string::npos) return Refuse(out, id, "is not a valid module id");
  const fs::path id_path(id);
  if (id_path.has_root_path()) return Refuse(out, id, "is an absolute path; ids are relative to the module directory");
  const bool relative = id.starts_with("./") || id.starts_with("../");
  fs::path path = ((relative ? root / ToUtf8(from_dir) : root) / id_path).lexically_normal();
  if (!Inside(root, path) || path == root) return Refuse(out, id, "is outside the module directory");
  if (path.extension().empty()) {
    path += ".js";
  } else if (path.extension() != ".js") {
    return Refuse(out, id, "is not a .js module");
  }

  // Symlinks may point anywhere: the real path must stay inside the real root.
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return Refuse(out, id, "cannot be found: the module directory is unreadable");
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec || !Inside(real_root, real)) return Refuse(out, id, "is outside the module directory");
  const fs::file_status status = fs::status(real, ec);
  if (ec || !fs::exists(status)) return Refuse(out, id, "cannot be found");
  if (!fs::is_regular_file(status)) return Refuse(out, id, "is not a file");
  const auto size = fs::file_size(real, ec);
  if (ec || size > max_bytes) return Refuse(out, id, "is too large or unreadable");

  std::ifstream in(real, std::ios::binary);
  out->source.reserve(kWrapHead.size() + size + kWrapTail.size());
  out->source = kWrapHead;
  out->source.resize(kWrapHead.size() + size);
  if (!in.read(out->source.data() + kWrapHead.size(), static_cast<std::streamsize>(size))) {
    return Refuse(out, id, "cannot be read");
  }
  out->source += kWrapTail;
  out->key = real.string();
  out->name = real.lexically_relative(real_root).string();
  out->dir = real.parent_path().lexically_relative(real_root).string();
  if (out->dir == ".") out->dir.clear();
  return true;
}

// Runs a module: [fn module exports require] -> [], as fn.call(exports,
// exports, require, module). A protected call works in its caller's value
// stack frame, so the arguments are the top four values.
duk_ret_t RunModule(duk_context* ctx, void*) {
  const duk_idx_t fn = duk_get_top(ctx) - 4;
  duk_dup(ctx, fn);
  duk_dup(ctx, fn + 2);
  duk_dup(ctx, fn + 2);
  duk_dup(ctx, fn + 3);
  duk_dup(ctx, fn + 1);
  duk_call_method(ctx, 3);
  return 0;
}

duk_ret_t Require(duk_context* ctx) {
  RunState* st = StateOf(ctx);
  if (!duk_is_string(ctx, 0) || duk_is_symbol(ctx, 0)) {
    return duk_type_error(ctx, "require: the module id must be a string");
  }
  duk_size_t id_len = 0;
  const char* id = duk_get_lstring(ctx, 0, &id_len);
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, kDirKey);
  duk_size_t dir_len = 0;
  const char* dir = duk_get_lstring(ctx, -1, &dir_len);
  if (!ResolveModule(st->engine->module_root, std::string_view(id, id_len), std::string_view(dir ? dir : "", dir_len),
                     st->arena.limit(), &st->module)) {
    return duk_generic_error(ctx, "%s", st->module.error.c_str());
  }
  duk_set_top(ctx, 1);

  duk_push_heap_stash(ctx);                         // 1
  if (!duk_get_prop_string(ctx, 1, kModulesKey)) {  // 2
    duk_pop(ctx);
    duk_push_bare_object(ctx);
    duk_dup_top(ctx);
    duk_put_prop_string(ctx, 1, kModulesKey);
  }
  duk_push_lstring(ctx, st->module.key.data(), st->module.key.size());  // 3
  if (duk_get_prop(ctx, 2)) {                                           // cached, perhaps still loading (a cycle)
    duk_get_prop_string(ctx, -1, "exports");
    return 1;
  }
  duk_pop(ctx);
  duk_push_lstring(ctx, st->module.key.data(), st->module.key.size());  // 3: cache key

  // The file compiled as one function expression; line numbers match the file.
  duk_push_lstring(ctx, st->module.name.data(), st->module.name.size());
  duk_compile_lstring_filename(ctx, DUK_COMPILE_FUNCTION, st->module.source.data(), st->module.source.size());  // 4
  duk_push_object(ctx);  // 5: module
  duk_push_object(ctx);  // 6: exports
  duk_dup_top(ctx);
  duk_put_prop_string(ctx, 5, "exports");
  duk_push_lstring(ctx, st->module.name.data(), st->module.name.size());
  duk_put_prop_string(ctx, 5, "id");
  PushRequire(ctx, st->module.dir);  // 7
  // Cached before it runs, so that a cycle of requires sees the partial exports.
  duk_dup(ctx, 3);
  duk_dup(ctx, 5);
  duk_put_prop(ctx, 2);

  if (duk_safe_call(ctx, &RunModule, nullptr, 4, 1) != DUK_EXEC_SUCCESS) {  // 4: the error
    // A module that failed is forgotten, so that a later require tries again.
    duk_dup(ctx, 3);
    duk_del_prop(ctx, 2);
    return duk_throw(ctx);
  }
  duk_dup(ctx, 3);
  duk_get_prop(ctx, 2);
  duk_get_prop_string(ctx, -1, "exports");
  return 1;
}

}  // namespace

bool ResolveModule(const fs::path& root, std::string_view id, std::string_view from_dir, size_t max_bytes,
                   ModuleLookup* out) noexcept {
  try {
    return Resolve(root, id, from_dir, max_bytes, out);
  } catch (const std::exception& e) {
    out->error = std::string("require: ") + e.what();
    return false;
  }
}

void PushRequire(duk_context* ctx, std::string_view dir) {
  duk_push_c_function(ctx, &Require, 1);
  duk_push_lstring(ctx, dir.data(), dir.size());
  duk_put_prop_string(ctx, -2, kDirKey);
}

}  // namespace dravik::service::flow::script_internal
