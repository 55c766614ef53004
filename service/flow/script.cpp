// ScriptEngine: a fresh Duktape heap per text. Both libraries are compiled
// to bytecode once. A text does not run them first: its first statement, a
// call the engine puts in front of it, makes `moment` and `_` accessors on
// the global object that load their library when first touched and then
// turn into the data property running the library would have made. Texts
// that never touch them (most: words, numbers, literals) pay for a bare heap.
//
// Why the call and not accessors made before the text: the text's global
// declarations are hoisted above everything, so when the libraries run first
// they find the text's declared names (in the global's property order too,
// and a declared `function _` is overwritten by Lodash). The call runs right
// after the text's declarations, where the libraries would have run, and
// records the globals the libraries would have seen; a library that loads
// later gets exactly those back for the time it loads. For the few texts
// where an accessor or a later load would show (ChooseRoad), the call
// simply runs both libraries there and then.
#include "service/flow/script.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "service/flow/js/js.h"
#include "service/flow/script_internal.h"

namespace dravik::service::flow {
namespace {

using namespace script_internal;  // this file is the engine around those pieces

constexpr const char* kLibraryNames[2] = {"moment", "_"};

// The engine's call in front of every text (unless the text names it).
constexpr std::string_view kSetUpName = "__dravik_libraries__";
constexpr std::string_view kSetUpCall = "__dravik_libraries__();";

// In the heap stash: the watched globals and then the library names, as the
// libraries would have seen them.
constexpr const char kSeenKey[] = DUK_HIDDEN_SYMBOL("seen");

// Names besides the fresh global object's that the libraries look at while
// they load: the module systems (Moment.js and Lodash register with
// CommonJS or AMD when they find them), Lodash's global object and Node
// probes, and the native constructors it prefers over its own.
constexpr std::array<const char*, 11> kProbedNames = {
    "module",  "exports",           "define", "global", "self", "Buffer", "Map", "Set", "WeakMap",
    "Promise", "__core-js_shared__"};

constexpr size_t kPrepareLimit = size_t{1} << 30;

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Whether the text may declare a function named like a watched global
// (function Date() {}, function define() {}): hoisted, it is what the
// libraries find when they run first, and a later load could not see the
// function as it was then.
bool DeclaresWatchedFunction(const EngineData& data, std::string_view text) {
  constexpr std::string_view kFunction = "function";
  for (size_t at = text.find(kFunction); at != std::string_view::npos; at = text.find(kFunction, at + 1)) {
    size_t begin = at + kFunction.size();
    while (begin < text.size() &&
           (text[begin] == ' ' || text[begin] == '\t' || text[begin] == '\n' || text[begin] == '\r')) {
      ++begin;
    }
    size_t end = begin;
    while (end < text.size() && IsIdentifierChar(text[end])) ++end;
    if (end > begin &&
        std::binary_search(data.watched_sorted.begin(), data.watched_sorted.end(), text.substr(begin, end - begin))) {
      return true;
    }
  }
  return false;
}

enum class Road {
  kLazy,   // the engine's call makes the lazy libraries
  kEager,  // the engine's call runs both libraries, after the text's declarations
  kNaive,  // the libraries' texts run ahead of the text in one script
};

// Lazy unless that could be told apart from libraries run first: texts that
// look at or change property attributes (an accessor is not a data property;
// a frozen global takes no library later) or declare a watched function go
// the eager road, exact as well; a text that names the engine's call, the
// naive one. A false alarm only costs the libraries' load.
Road ChooseRoad(const EngineData& data, std::string_view text) {
  if (text.find(kSetUpName) != std::string_view::npos) return Road::kNaive;
  static constexpr std::string_view kWords[] = {
      "getOwnPropertyDescriptor", "defineProperty",   "__defineGetter__", "__defineSetter__",
      "__lookupGetter__",         "__lookupSetter__", "freeze",           "seal",
      "preventExtensions"};
  for (const std::string_view w : kWords) {
    if (text.find(w) != std::string_view::npos) return Road::kEager;
  }
  return DeclaresWatchedFunction(data, text) ? Road::kEager : Road::kLazy;
}

// --- Lazy libraries --------------------------------------------------------

// [..] -> [.. completion]: the library's bytecode run with the global as this.
duk_ret_t RunLibrary(duk_context* ctx, void* udata) {
  auto* st = static_cast<RunState*>(udata);
  const std::string& bytecode = st->engine->bytecode[st->loading];
  duk_push_external_buffer(ctx);
  // Duktape only reads the buffer, which outlives the heap.
  duk_config_buffer(ctx, -1, const_cast<char*>(bytecode.data()), bytecode.size());
  duk_load_function(ctx);
  duk_push_global_object(ctx);
  duk_call_method(ctx, 0);
  return 1;
}

enum SavedKind { kSavedDeleted, kSavedValue, kSavedAccessor };

// Gives the watched globals the values the libraries would have seen where
// the text changed them since, recording in `saved` (four slots a name:
// index, kind, two values) what the text had.
void HideTextGlobals(duk_context* ctx, RunState* st, duk_idx_t g, duk_idx_t seen, duk_idx_t saved) {
  const EngineData& data = *st->engine;
  duk_uarridx_t n = 0;
  for (size_t i = 0; i < data.watched_names.size(); ++i) {
    const std::string& name = data.watched_names[i];
    const duk_idx_t base = duk_get_top(ctx);
    duk_push_lstring(ctx, name.data(), name.size());
    duk_get_prop_desc(ctx, g, 0);                                  // base: descriptor or undefined
    duk_get_prop_index(ctx, seen, static_cast<duk_uarridx_t>(i));  // base + 1: what the libraries saw
    int kind = kSavedDeleted;
    if (duk_is_undefined(ctx, base)) {
      if (duk_is_undefined(ctx, base + 1)) {
        duk_set_top(ctx, base);
        continue;
      }
      duk_push_undefined(ctx);
      duk_push_undefined(ctx);
    } else if (duk_has_prop_string(ctx, base, "value")) {
      duk_get_prop_string(ctx, base, "value");
      if (duk_samevalue(ctx, -1, base + 1)) {
        duk_set_top(ctx, base);
        continue;
      }
      kind = kSavedValue;
      duk_push_undefined(ctx);
    } else {
      kind = kSavedAccessor;
      duk_get_prop_string(ctx, base, "get");
      duk_get_prop_string(ctx, base, "set");
    }
    // base + 2, base + 3: what the text has.
    duk_push_uint(ctx, static_cast<duk_uint_t>(i));
    duk_put_prop_index(ctx, saved, n++);
    duk_push_int(ctx, kind);
    duk_put_prop_index(ctx, saved, n++);
    duk_dup(ctx, base + 2);
    duk_put_prop_index(ctx, saved, n++);
    duk_dup(ctx, base + 3);
    duk_put_prop_index(ctx, saved, n++);

    duk_uint_t flags = DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_FORCE;
    if (kind == kSavedDeleted) {
      flags |= DUK_DEFPROP_HAVE_WRITABLE | DUK_DEFPROP_HAVE_ENUMERABLE | DUK_DEFPROP_HAVE_CONFIGURABLE |
               data.watched_attrs[i];
    } else if (kind == kSavedAccessor) {
      flags |= DUK_DEFPROP_HAVE_WRITABLE | (data.watched_attrs[i] & DUK_DEFPROP_WRITABLE);
    }
    duk_push_lstring(ctx, name.data(), name.size());
    duk_dup(ctx, base + 1);
    duk_def_prop(ctx, g, flags);
    duk_set_top(ctx, base);
  }
}

// Gives the text its globals back after a library loaded.
void RestoreTextGlobals(duk_context* ctx, RunState* st, duk_idx_t g, duk_idx_t saved) {
  const duk_size_t n = duk_get_length(ctx, saved);
  for (duk_uarridx_t k = 0; k + 3 < n; k += 4) {
    duk_get_prop_index(ctx, saved, k);
    const std::string& name = st->engine->watched_names[duk_get_uint(ctx, -1)];
    duk_get_prop_index(ctx, saved, k + 1);
    const int kind = duk_get_int(ctx, -1);
    duk_pop_2(ctx);
    duk_push_lstring(ctx, name.data(), name.size());
    if (kind == kSavedDeleted) {
      duk_del_prop(ctx, g);
      continue;
    }
    duk_get_prop_index(ctx, saved, k + 2);
    if (kind == kSavedValue) {
      duk_def_prop(ctx, g, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_FORCE);
    } else {
      duk_get_prop_index(ctx, saved, k + 3);
      duk_def_prop(ctx, g, DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_HAVE_SETTER | DUK_DEFPROP_FORCE);
    }
  }
}

// The getter of `moment` and `_` (magic: which): loads the library as it
// would have run first, then reads the data property it set.
duk_ret_t LibraryGetter(duk_context* ctx) {
  RunState* st = StateOf(ctx);
  const int lib = duk_get_current_magic(ctx);
  duk_push_global_object(ctx);  // 0
  if (!st->loaded[lib]) {
    st->loaded[lib] = true;
    st->loading = lib;
    duk_push_heap_stash(ctx);
    duk_get_prop_string(ctx, -1, kSeenKey);  // 2
    // A data property again, in place (the global's property order stays),
    // holding what the library would have found under its name.
    duk_push_string(ctx, kLibraryNames[lib]);
    duk_get_prop_index(ctx, 2, static_cast<duk_uarridx_t>(st->engine->watched_names.size() + lib));
    duk_def_prop(ctx, 0, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_FORCE);
    duk_push_array(ctx);  // 3
    HideTextGlobals(ctx, st, 0, 2, 3);
    const duk_int_t rc = duk_safe_call(ctx, &RunLibrary, st, 0, 1);
    RestoreTextGlobals(ctx, st, 0, 3);
    if (rc != DUK_EXEC_SUCCESS) return duk_throw(ctx);
    duk_set_top(ctx, 1);
  }
  duk_get_prop_string(ctx, 0, kLibraryNames[lib]);
  return 1;
}

// The setter: an assignment makes the plain data property without loading
// (on an object inheriting from the global, an own property of that object).
duk_ret_t LibrarySetter(duk_context* ctx) {
  RunState* st = StateOf(ctx);
  const int lib = duk_get_current_magic(ctx);
  duk_push_this(ctx);           // 1
  duk_push_global_object(ctx);  // 2
  const bool global = duk_samevalue(ctx, 1, 2) != 0;
  if (global) st->loaded[lib] = true;
  duk_push_string(ctx, kLibraryNames[lib]);
  duk_dup(ctx, 0);
  duk_def_prop(ctx, global ? 2 : 1,
               global ? DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_FORCE
                      : DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_SET_ENUMERABLE |
                            DUK_DEFPROP_SET_CONFIGURABLE);
  return 0;
}

// The engine's call in front of the text: runs once, after the text's
// declarations, and removes itself.
duk_ret_t SetUpLibraries(duk_context* ctx) {
  RunState* st = StateOf(ctx);
  duk_push_global_object(ctx);  // 0
  duk_push_lstring(ctx, kSetUpName.data(), kSetUpName.size());
  duk_del_prop(ctx, 0);
  if (st->defined) return 0;
  st->defined = true;
  if (st->eager) {
    for (int lib = 0; lib < 2; ++lib) {
      st->loaded[lib] = true;
      st->loading = lib;
      RunLibrary(ctx, st);
      duk_pop(ctx);
    }
    return 0;
  }

  // Only declarations ran so far: the globals are data properties and the
  // global's prototype is fresh, so plain reads see own properties.
  const EngineData& data = *st->engine;
  duk_push_heap_stash(ctx);  // 1
  duk_push_array(ctx);       // 2
  for (size_t i = 0; i < data.watched_names.size(); ++i) {
    duk_get_prop_lstring(ctx, 0, data.watched_names[i].data(), data.watched_names[i].size());
    duk_put_prop_index(ctx, 2, static_cast<duk_uarridx_t>(i));
  }
  for (int lib = 0; lib < 2; ++lib) {
    duk_get_prop_string(ctx, 0, kLibraryNames[lib]);
    duk_put_prop_index(ctx, 2, static_cast<duk_uarridx_t>(data.watched_names.size() + lib));
  }
  duk_put_prop_string(ctx, 1, kSeenKey);

  for (int lib = 0; lib < 2; ++lib) {
    // A declared name keeps its attributes; otherwise those of an assignment.
    const bool declared = duk_has_prop_string(ctx, 0, kLibraryNames[lib]) != 0;
    duk_push_string(ctx, kLibraryNames[lib]);
    duk_push_c_function(ctx, &LibraryGetter, 0);
    duk_set_magic(ctx, -1, lib);
    duk_push_c_function(ctx, &LibrarySetter, 1);
    duk_set_magic(ctx, -1, lib);
    duk_def_prop(ctx, 0,
                 DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_HAVE_SETTER | DUK_DEFPROP_FORCE |
                     (declared ? 0 : DUK_DEFPROP_SET_ENUMERABLE | DUK_DEFPROP_SET_CONFIGURABLE));
  }
  return 0;
}

// --- One run ---------------------------------------------------------------

// require exists before the text and the libraries; so does the engine's
// call when the libraries load lazily.
void SetUpGlobals(duk_context* ctx, RunState* st) {
  duk_push_global_object(ctx);
  const duk_idx_t g = duk_get_top_index(ctx);
  PushRequire(ctx, "");
  duk_put_prop_string(ctx, g, "require");
  if (st->set_up_call) {
    duk_push_lstring(ctx, kSetUpName.data(), kSetUpName.size());
    duk_push_c_function(ctx, &SetUpLibraries, 0);
    duk_def_prop(ctx, g, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_SET_CONFIGURABLE);
  }
  duk_pop(ctx);
}

duk_ret_t RunProtected(duk_context* ctx, void* udata) {
  auto* st = static_cast<RunState*>(udata);
  SetUpGlobals(ctx, st);
  duk_compile_lstring(ctx, 0, st->source.data(), st->source.size());
  duk_call(ctx, 0);
  ConvertValue(ctx, st, -1, &st->result, 0);
  return 1;
}

// In a new heap on st's arena: fn(udata) as a protected call; its error, if
// any, becomes st's error text.
void CallProtected(RunState* st, duk_safe_call_function fn, void* udata) {
  duk_context* ctx = CreateHeap(st);
  if (ctx == nullptr) {
    st->failed = true;
    st->error_text = "RangeError: cannot create a script heap";
    return;
  }
  if (duk_safe_call(ctx, fn, udata, 0, 1) != DUK_EXEC_SUCCESS) {
    st->failed = true;
    duk_size_t n = 0;
    const char* msg = duk_safe_to_lstring(ctx, -1, &n);
    AppendUtf8(st->error_text, std::string_view(msg, n));
  }
}

void RunBody(RunState* st) { CallProtected(st, &RunProtected, st); }

Error Stopped(std::string_view reason, std::string_view detail) {
  std::string text = "script stopped: ";
  text.append(reason);
  if (!detail.empty()) {
    text += " (";
    text.append(detail);
    text += ')';
  }
  return errors::Plain(std::move(text));
}

Result<Value> RunText(const EngineData& data, const Context& ctx, std::string_view text, Road road) {
  if (data.init_error) return *data.init_error;
  if (auto err = ctx.Err()) return Stopped(err->Text(), "");
  RunState st(data, ctx, data.memory_limit);
  st.set_up_call = road != Road::kNaive;
  st.eager = road == Road::kEager;
  st.convert_budget = data.memory_limit;
  if (st.set_up_call) {
    // On the text's first line, so line numbers stay; a line break only to
    // keep a leading "-->" at the start of a line, where it is a comment.
    // As a statement it also ends what would be a directive prologue: after
    // the libraries a leading 'use strict' is a plain string.
    st.source.reserve(kSetUpCall.size() + 1 + text.size());
    st.source.append(kSetUpCall);
    if (text.find("-->") != std::string_view::npos) st.source += '\n';
  } else {
    st.source.reserve(js::Moment.size() + js::Lodash.size() + text.size() + 4);
    st.source.append(js::Moment).append(";\n").append(js::Lodash).append(";\n");
  }
  st.source.append(text);

  if (!Guarded(&st, &RunBody)) return errors::Plain("script engine failure: " + st.fatal_text);
  if (!st.failed) return std::move(st.result);
  if (st.stopped) return Stopped(st.stopped->Text(), st.error_text);
  if (st.arena.refused()) {
    return Stopped("memory limit of " + std::to_string(st.arena.limit()) + " bytes reached", st.error_text);
  }
  return errors::Plain(std::move(st.error_text));
}

// --- Construction ----------------------------------------------------------

unsigned DescriptorAttrs(duk_context* ctx, duk_idx_t desc) {
  static constexpr std::pair<const char*, unsigned> kAttrs[] = {{"writable", DUK_DEFPROP_WRITABLE},
                                                                {"enumerable", DUK_DEFPROP_ENUMERABLE},
                                                                {"configurable", DUK_DEFPROP_CONFIGURABLE}};
  unsigned attrs = 0;
  for (const auto& [key, bit] : kAttrs) {
    if (duk_get_prop_string(ctx, desc, key) && duk_to_boolean(ctx, -1)) attrs |= bit;
    duk_pop(ctx);
  }
  return attrs;
}

// Compiles and dumps both libraries and lists the fresh global object.
duk_ret_t PrepareProtected(duk_context* ctx, void* udata) {
  auto* data = static_cast<EngineData*>(udata);
  const std::string_view texts[2] = {js::Moment, js::Lodash};
  for (int lib = 0; lib < 2; ++lib) {
    duk_compile_lstring(ctx, 0, texts[lib].data(), texts[lib].size());
    duk_dump_function(ctx);
    duk_size_t n = 0;
    const void* p = duk_get_buffer_data(ctx, -1, &n);
    data->bytecode[lib].assign(static_cast<const char*>(p), n);
    duk_pop(ctx);
  }
  duk_push_global_object(ctx);
  const duk_idx_t g = duk_get_top_index(ctx);
  duk_enum(ctx, g, DUK_ENUM_OWN_PROPERTIES_ONLY | DUK_ENUM_INCLUDE_NONENUMERABLE);
  while (duk_next(ctx, -1, 0)) {
    duk_size_t n = 0;
    const char* name = duk_get_lstring(ctx, -1, &n);
    duk_get_prop_desc(ctx, g, 0);
    data->watched_names.emplace_back(name, n);
    data->watched_attrs.push_back(DescriptorAttrs(ctx, -1));
    duk_pop(ctx);
  }
  for (const char* name : kProbedNames) {
    data->watched_names.emplace_back(name);
    data->watched_attrs.push_back(DUK_DEFPROP_WRITABLE | DUK_DEFPROP_ENUMERABLE | DUK_DEFPROP_CONFIGURABLE);
  }
  data->watched_sorted.assign(data->watched_names.begin(), data->watched_names.end());
  std::sort(data->watched_sorted.begin(), data->watched_sorted.end());
  return 0;
}

// The engine data being filled is the only mutable one; RunState sees it read-only.
void PrepareBody(RunState* st) { CallProtected(st, &PrepareProtected, const_cast<EngineData*>(st->engine)); }

}  // namespace

ScriptEngine::ScriptEngine() : ScriptEngine(Options{}) {}

ScriptEngine::ScriptEngine(const Options& options) {
  auto data = std::make_unique<EngineData>();
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::absolute(options.module_dir, ec);
  data->module_root = (ec ? options.module_dir : root).lexically_normal();
  data->memory_limit = options.memory_limit;

  const Context background = Context::Background();
  RunState st(*data, background, kPrepareLimit);
  if (!Guarded(&st, &PrepareBody)) {
    data->init_error = errors::Plain("script engine failure: " + st.fatal_text);
  } else if (st.failed) {
    data->init_error = errors::Plain("script libraries do not compile: " + st.error_text);
  }
  data_ = std::move(data);
}

ScriptEngine::~ScriptEngine() = default;

Result<Value> ScriptEngine::Run(const Context& ctx, std::string_view text) const {
  return RunText(*data_, ctx, text, ChooseRoad(*data_, text));
}

Result<Value> ScriptEngine::RunNaive(const Context& ctx, std::string_view text) const {
  return RunText(*data_, ctx, text, Road::kNaive);
}

}  // namespace dravik::service::flow
