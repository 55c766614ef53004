// ScriptEngine: runs template script texts (ECMAScript 5.1, Duktape) with Moment.js and
// Lodash loaded ahead, each text in a heap of its own that Run owns and drops.
// One engine per process, immutable once built; any number of threads may call Run at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/util/json/value.h"

namespace dravik::service::flow {

namespace script_internal {
struct EngineData;
}  // namespace script_internal

class ScriptEngine {
 public:
  struct Options {
    // The only place require() loads modules from (.js files below it);
    // a relative path is taken from the working directory at construction.
    std::filesystem::path module_dir = "js_modules";
    // Bytes that one text's heap may take (64 MiB); more fails the script.
    size_t memory_limit = size_t{64} << 20;
  };

  // Compiles both libraries to bytecode once (about 40 ms).
  ScriptEngine();
  explicit ScriptEngine(const Options& options);
  ~ScriptEngine();
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  // The completion value of `text` run as if it were the last part of the
  // script Moment.js ";\n" Lodash ";\n" text, in a fresh global environment
  // without `module`, `exports` and `define`, converted: whole numbers within
  // the int64 range to ints, other numbers to doubles, texts, booleans,
  // arrays, plain objects (own enumerable keys in property order), dates to
  // times (ms precision); undefined, null, functions and symbols to null; a
  // cyclic reference to null. The error, when the script does not run, is the
  // interpreter's error text (a syntax error, an uncaught throw), or says that
  // ctx's deadline passed or the memory limit was reached.
  Result<Value> Run(const Context& ctx, std::string_view text) const;

  // The same by the reference road: the libraries parsed and run ahead of
  // the text every time. Slow (about 40 ms); for tests and benchmarks.
  Result<Value> RunNaive(const Context& ctx, std::string_view text) const;

 private:
  std::unique_ptr<const script_internal::EngineData> data_;
};

}  // namespace dravik::service::flow
