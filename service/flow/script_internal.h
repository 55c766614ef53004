// The inside of ScriptEngine for its source files and tests: arena, run state, fatal guard,
// value conversion, require(). A RunState owns its arena and heap for one run on one
// thread; EngineData is read-only after construction and shared by all threads.
//
// Duktape reports script errors by longjmp, which skips C++ destructors. So
// every function that Duktape may unwind (native functions, the bodies of
// protected calls, the fatal guard's body) keeps only trivially destructible
// locals; the C++ objects they use live in RunState, owned by Run's frame.
#pragma once

#include <chrono>
#include <csetjmp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/flow/duktape/duktape_ext.h"
#include "service/util/json/value.h"

namespace dravik::service::flow::script_internal {

using Clock = std::chrono::steady_clock;

// The memory of one heap. Small blocks come from size classes (16-byte steps
// up to 1 KiB) carved out of growing chunks, large ones from malloc; all of
// it is released at once when the arena ends, so a heap is dropped without
// walking it (no duk_destroy_heap: no finalizer runs after the text) and a
// heap abandoned by a fatal error leaks nothing. The footprint (chunks and
// large blocks) never exceeds the limit: an allocation that would is refused.
class Arena {
 public:
  explicit Arena(size_t limit);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* Alloc(size_t n) noexcept;
  // Duktape's realloc: null p allocates, n == 0 frees and gives null, a
  // failure leaves p as it was.
  void* Realloc(void* p, size_t n) noexcept;
  void Free(void* p) noexcept;

  size_t footprint() const { return footprint_; }
  size_t limit() const { return limit_; }
  // Whether an allocation was refused for the limit.
  bool refused() const { return refused_; }

 private:
  static constexpr size_t kGrain = 16;
  static constexpr size_t kSmallMax = 1024;
  static constexpr size_t kHeader = 16;  // the block's size, kept 16-aligned
  struct Large {
    Large* prev;
    Large* next;
  };
  static constexpr size_t kLargeHeader = sizeof(Large) + kHeader;

  bool Reserve(size_t bytes) noexcept;
  void* AllocLarge(size_t n) noexcept;
  void* Carve(size_t block) noexcept;

  size_t limit_;
  size_t footprint_ = 0;
  bool refused_ = false;
  void* free_[kSmallMax / kGrain + 1] = {};
  char* cur_ = nullptr;
  char* end_ = nullptr;
  void* chunks_ = nullptr;  // each chunk starts with the pointer to the previous one
  size_t next_chunk_ = size_t{256} << 10;
  Large* large_ = nullptr;
};

// What one require() found: the module or why the id was refused.
struct ModuleLookup {
  std::string key;     // canonical path, the key of the heap's module cache
  std::string name;    // path below the module directory: module.id and file name
  std::string dir;     // the module's directory below the module directory
  std::string source;  // the file wrapped as function (exports, require, module)
  std::string error;   // the refusal; empty when found
};

// Resolves `id` (CESU-8, as Duktape holds it) required from `from_dir` (below
// `root`): "./" and "../" ids from that directory, others from the root; the
// result must stay inside the root, after symlinks too, and be a .js file
// (".js" is appended to a name without extension). Reads at most max_bytes.
bool ResolveModule(const std::filesystem::path& root, std::string_view id, std::string_view from_dir, size_t max_bytes,
                   ModuleLookup* out) noexcept;

// Read-only data of an engine, made once.
struct EngineData {
  std::filesystem::path module_root;  // absolute, normalised
  size_t memory_limit = 0;
  std::string bytecode[2];  // Moment.js, Lodash: dumped compiled programs
  // The globals the libraries read while they load: the global object's own
  // properties in a fresh heap, then names probed by the libraries' module
  // and environment checks; with the attributes to give a name back
  // (DUK_DEFPROP_WRITABLE | ENUMERABLE | CONFIGURABLE bits).
  std::vector<std::string> watched_names;
  std::vector<unsigned> watched_attrs;
  std::vector<std::string_view> watched_sorted;  // into watched_names, for lookups
  std::optional<Error> init_error;
};

// The state of one text's run; the heap's user data points at udata.
struct RunState {
  RunState(const EngineData& engine, const Context& ctx, size_t memory_limit);

  struct Udata {
    dravik_duk_udata hook;  // first, as Duktape's time-out check expects
    RunState* state;
  } udata;
  Arena arena;
  const EngineData* engine;
  const Context* ctx;
  std::optional<Clock::time_point> deadline;
  std::optional<Error> stopped;  // set by the time-out check; sticks until the run ends
  duk_context* heap = nullptr;
  std::jmp_buf fatal_jmp;
  std::string fatal_text;
  bool set_up_call = true;  // the engine's call comes first, else the libraries do
  bool failed = false;      // the script did not run; error_text says why
  bool eager = false;       // the engine's call runs the libraries at once
  bool defined = false;     // the engine's call ran
  bool loaded[2] = {};      // the library ran, or its name was assigned
  int loading = 0;          // the library being loaded
  std::string source;       // the script to compile
  std::string error_text;   // the interpreter's error text (UTF-8)
  ModuleLookup module;      // the latest require()
  Value result;
  std::vector<const void*> converting;  // objects on the path being converted
  size_t convert_budget = 0;            // bytes the converted value may still take
};

// The RunState of a heap made by CreateHeap.
RunState* StateOf(duk_context* ctx);

// Runs body(st) so that a fatal Duktape error (one raised outside every
// protected call; Duktape would abort the process) comes back as false with
// st->fatal_text. The heap is then abandoned: st's arena frees its memory.
bool Guarded(RunState* st, void (*body)(RunState*));

// A heap on st's arena, with st's time-out check and fatal handler, in st->heap; null when
// the arena cannot hold even the empty heap.
duk_context* CreateHeap(RunState* st);

// Converts the value at idx into *out (see ScriptEngine::Run). Throws a
// script error for values nested too deeply or too large; call it inside a
// protected call.
void ConvertValue(duk_context* ctx, RunState* st, duk_idx_t idx, Value* out, int depth);

// Appends the UTF-8 form of Duktape's string bytes: surrogate pairs (CESU-8)
// joined into one character, lone surrogates and invalid bytes as U+FFFD.
void AppendUtf8(std::string& out, std::string_view duk);
std::string ToUtf8(std::string_view duk);

// Pushes a require function that resolves "./" ids from `dir` (below the root).
void PushRequire(duk_context* ctx, std::string_view dir);

}  // namespace dravik::service::flow::script_internal
