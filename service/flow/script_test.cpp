/*
 * Tests ScriptEngine::Run end to end. It checks how completion values become Values, the error
 * texts Run returns, and that lazily loaded moment and lodash behave as if they ran first
 * (compared against RunNaive). It also covers isolation between runs, stops at a deadline or
 * cancellation, the memory cap, require() from a temporary module directory, and concurrent use.
 * Most tests share one static engine from Engine(), so each run must leave no trace for the next.
 * ExpectValue and ExpectError wrap Run and compare its result or the start of its error text.
 */
#include "service/flow/script.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "service/util/json/json.h"

namespace dravik::service::flow {
namespace {

using namespace std::chrono_literals;
using json::Array;
using json::Object;

// A function-local static, so the engine is built once, on first use, and every test and thread
// shares it. C++ makes this initialisation thread-safe.
const ScriptEngine& Engine() {
  static const ScriptEngine engine;
  return engine;
}

// Ten seconds is far above what any case here needs. Only the deadline tests, which pass their own
// shorter context, expect a timeout.
Context Job() { return Context::Background().WithTimeout(10s); }

// Computes the expected result of moment().format('YYYY') from the same local clock. tm_year
// counts from 1900, so 124 becomes 2024.
std::string CurrentYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return std::to_string(local.tm_year + 1900);
}

// Midnight on day in a zone utc_offset ahead of UTC, as an instant: midnight UTC minus the offset.
// With 8h, 2024-01-31 becomes 2024-01-30 16:00 UTC. The date cases assume a UTC+8 local zone, as
// the getTimezoneOffset case expecting -480 minutes also does.
json::Time LocalMidnight(std::chrono::year_month_day day, std::chrono::hours utc_offset) {
  return json::Time(std::chrono::sys_days(day).time_since_epoch() - utc_offset);
}

// Runs text and expects the value want.
void ExpectValue(const ScriptEngine& engine, std::string_view text, const Value& want) {
  auto got = engine.Run(Job(), text);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, want);
}

// Runs text and expects an error whose text starts with want.
void ExpectError(const ScriptEngine& engine, const Context& ctx, std::string_view text, std::string_view want) {
  auto got = engine.Run(ctx, text);
  // ASSERT stops the case on an unexpected value, and the value's kind name is printed to show
  // what came back instead.
  ASSERT_FALSE(got.has_value()) << "a value of kind " << Value::KindName(got->kind());
  EXPECT_TRUE(got.error().Text().starts_with(want)) << got.error().Text();
}

// The error's name, as in "ReferenceError: identifier 'abc' undefined".
std::string ErrorName(const Error& e) {
  // "ReferenceError: identifier 'abc' undefined" gives "ReferenceError". A text with no colon is
  // returned whole, because find then gives npos.
  const std::string text = e.Text();
  return text.substr(0, text.find(':'));
}

TEST(ScriptEngineTest, ConvertsCompletionValues) {
  struct Case {
    const char* name;
    std::string text;
    Value want;
  };
  // Undefined, functions, symbols, invalid dates and back references of a cycle all become null.
  // Doubles with no fraction that fit int64 become ints: 2^53 becomes an int, while 1e20 and
  // infinity stay doubles. A value reached twice without a cycle is copied twice.
  const Case cases[] = {
      {"whole number", "123", 123},
      {"fraction", "1.5", 1.5},
      {"true", "true", true},
      {"null", "null", nullptr},
      {"undefined", "undefined", nullptr},
      {"list", "[1,2]", Array{1, 2}},
      {"map", "({a:1})", Object{{"a", 1}}},
      {"empty text", "", nullptr},
      {"no completion value", "var x = 1", nullptr},
      {"arithmetic", "5+1", 6},
      {"quoted text", "'abc'", "abc"},
      {"moment year", "moment().format('YYYY')", CurrentYear()},
      {"moment month arithmetic", "moment('2024-01-31 10:00:00').add(1,'month').format('YYYY-MM-DD HH:mm:ss')",
       "2024-02-29 10:00:00"},
      {"lodash sum", "_.sum([1,2])", 3},
      {"lodash map", "_.map([1,2], function (x) { return x * 2 })", Array{2, 4}},
      {"date", "new Date(2024,0,31)", LocalMidnight(std::chrono::year{2024} / 1 / 31, 8h)},
      {"date in a map", "({d: new Date(1500)})", Object{{"d", json::Time(1500ms)}}},
      {"moment's date", "moment('2024-01-31').toDate()", LocalMidnight(std::chrono::year{2024} / 1 / 31, 8h)},
      {"invalid date", "new Date(NaN)", nullptr},
      {"whole double", "Math.pow(2, 53)", int64_t{9007199254740992}},
      {"negative whole", "-7", -7},
      {"beyond int64", "1e20", 1e20},
      {"infinity", "1/0", INFINITY},
      {"function", "(function () {})", nullptr},
      {"function member", "({f: function () {}, n: 1})", Object{{"f", nullptr}, {"n", 1}}},
      {"symbol", "Symbol('s')", nullptr},
      {"nested", "[1, [2, {x: [3]}]]", Array{1, Array{2, Object{{"x", Array{3}}}}}},
      {"hole", "[1,,3]", Array{1, nullptr, 3}},
      {"cycle in a map", "var a = {x: 1}; a.self = a; a", Object{{"x", 1}, {"self", nullptr}}},
      {"cycle in a list", "var b = [1]; b.push(b); b", Array{1, nullptr}},
      {"shared, not cyclic", "var o = {v: 1}; [o, o]", Array{Object{{"v", 1}}, Object{{"v", 1}}}},
      {"getter", "({get g() { return 'got' }})", Object{{"g", "got"}}},
      {"CJK text", "'资产' + '统计'", "资产统计"},
      {"non-BMP literal", "'😀'", "😀"},
      {"non-BMP length", "'😀'.length", 2},
      {"surrogate escapes", "'\\ud83d\\ude00'", "😀"},
      {"lone surrogate", "'a\\ud83d'", "a\xEF\xBF\xBD"},
      {"non-BMP key", "({'😀': 1})", Object{{"😀", 1}}},
      {"fromCharCode is 16-bit", "String.fromCharCode(0x1F600).length", 1},
      {"local time zone", "new Date(2021,0,31).getTimezoneOffset()", -480},
      {"leading directive is a plain string", "'use strict'; undeclared = 1", 1},
      {"leading html close comment", "--> a comment line\n7", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectValue(Engine(), c.text, c.want);
  }
}

TEST(ScriptEngineTest, MapsKeepThePropertyOrder) {
  // Integer-like own keys come first in ascending order, then string keys in insertion order. The
  // outer map therefore gives 1,2,b,a,c, and the nested map keeps z before y.
  auto got = Engine().Run(Job(), "({b: 1, 2: 2, a: 3, 1: 4, c: {z: 1, y: 2}})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->IsObject());
  std::string keys;
  for (const auto& m : *got->GetObject()) keys += m.key + ",";
  for (const auto& m : *got->GetObject()->Find("c")->GetObject()) keys += m.key + ",";
  EXPECT_EQ(keys, "1,2,b,a,c,z,y,");
}

TEST(ScriptEngineTest, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Value::Kind kind;
  };
  // -0 stays a double so its sign survives. -2^63 fits int64, while the largest int64 literal
  // rounds to 2^63, which does not fit, so the two extremes get different kinds.
  const Case cases[] = {
      {"6", Value::Kind::kInt},
      {"-0", Value::Kind::kDouble},
      {"0.1+0.2", Value::Kind::kDouble},
      {"NaN", Value::Kind::kDouble},
      {"9223372036854775807", Value::Kind::kDouble},  // rounds up to 2^63
      {"-9223372036854775808", Value::Kind::kInt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Engine().Run(Job(), c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->kind(), c.kind);
  }
}

TEST(ScriptEngineTest, ScriptsThatDoNotRunGiveTheInterpretersError) {
  struct Case {
    const char* name;
    const char* text;
    std::string want;  // the error text starts with it
  };
  // The last two cases fail while converting the result, not while running the script. 1000 nested
  // arrays exceed the 500-level nesting limit, and an array of length 1e9+1 exceeds the conversion
  // budget.
  const Case cases[] = {
      {"a word", "abc", "ReferenceError: identifier 'abc' undefined"},
      {"two words", "hello world", "SyntaxError"},
      {"substituted placeholder", "x5", "ReferenceError"},
      {"plain word", "资产相关统计", "ReferenceError"},
      {"two numbers", "1 2", "SyntaxError"},
      {"unterminated text", "'abc", "SyntaxError"},
      {"thrown error", "throw new Error('boom')", "Error: boom"},
      {"thrown value", "throw 1", "1"},
      {"thrown non-BMP text", "throw '😀'", "😀"},
      {"shebang", "#!x\n1", "SyntaxError"},
      {"getter that throws", "({get g() { throw new TypeError('no') }})", "TypeError: no"},
      {"too deep", "var d = []; for (var i = 0; i < 1000; i++) d = [d]; d", "RangeError: script value nested"},
      {"too large", "var s = []; s[1e9] = 1; s", "RangeError: script value too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(Engine(), Job(), c.text, c.want);
  }
}

// Run must give what running the libraries first gives.
TEST(ScriptEngineTest, LazyLibrariesEqualRunningThemFirst) {
  // The texts shadow, replace, delete, freeze and enumerate the library globals. They also define
  // globals the libraries might consult, and include syntax and runtime errors, because lazy
  // loading must be invisible in each of these cases.
  const char* texts[] = {
      "资产相关统计",
      "abc",
      "hello world",
      "123",
      "1+2",
      "var x = 1",
      "",
      "_.sum([1,2])",
      "moment().format('YYYY')",
      "moment('2024-01-31 10:00:00').add(1,'month').format('YYYY-MM-DD HH:mm:ss')",
      "_ = 5; _",
      "moment = 'mine'; moment",
      "var _ = [1]; _",
      "var moment; typeof moment",
      "typeof moment",
      "typeof _",
      "_.VERSION + ' ' + moment.version",
      "this.moment === moment && this._ === _",
      "'moment' in this",
      "delete _; typeof _",
      "Object.keys(this).join()",
      "var seen = []; for (var k in this) seen.push(k); seen",
      "_.noConflict(); typeof _",
      "moment.fn.foo = 1; moment().foo",
      "Object.prototype.foo = 1; moment('2024-01-31').format('YYYY-MM-DD') + _.keysIn({a: 1})",
      "var Object = 1; _.sum([1, 2])",
      "var define = function () {}; define.amd = {}; typeof moment + typeof _",
      "var exports = {}, module = {exports: exports}; typeof _ + typeof moment + typeof module",
      "var global = {}; _.isPlainObject({})",
      "Date = null; moment === undefined",
      "function _() { return 1 }; typeof _.map",
      "function _() { return 1 }; _.noConflict()()",
      "function define(f) { this.got = f }; define.amd = {}; [typeof moment, typeof got]",
      "function Date() {}; typeof moment",
      "function parseInt() { return 0 }; _.parseInt('12')",
      "function moment() {}; moment.version",
      "Object.getOwnPropertyDescriptor(this, 'moment').writable",
      "Object.defineProperty(this, '_', {value: 1}); _",
      "Object.freeze(this); _ = 2; _",
      "(function () { 'use strict'; _ = 3 })(); _",
      "var o = Object.create(this); o.moment = 4; [o.moment, typeof moment]",
      "'use strict'; y = 1",
      "--> comment\n7",
      "throw new Error('boom')",
      "'abc",
      "JSON.stringify(this)",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto lazy = Engine().Run(Job(), text);
    auto naive = Engine().RunNaive(Job(), text);
    // When only one side fails, the message shows that side's error text.
    ASSERT_EQ(lazy.has_value(), naive.has_value()) << (lazy ? naive.error().Text() : lazy.error().Text());
    if (lazy) {
      EXPECT_EQ(*lazy, *naive);
    } else if (ErrorName(lazy.error()) == "SyntaxError") {
      // Line numbers differ: the libraries come first in the naive script.
      EXPECT_EQ(ErrorName(naive.error()), "SyntaxError") << naive.error().Text();
    } else {
      // Runtime errors, thrown values included, must match word for word.
      EXPECT_EQ(lazy.error().Text(), naive.error().Text());
    }
  }
}

TEST(ScriptEngineTest, TextsDoNotSeeEachOther) {
  struct Case {
    const char* name;
    const char* first;
    const char* then;
    Value want;
  };
  // For each pair, first runs on the shared engine and its result is discarded, then "then" runs.
  // "then" must still see an untouched global object, untouched prototypes and fresh library
  // instances, including a restored _ and the default moment locale.
  const Case cases[] = {
      {"a global", "leak = 1", "typeof leak", "undefined"},
      {"a var", "var kept = 2", "typeof kept", "undefined"},
      {"Object.prototype", "Object.prototype.polluted = 1", "({}).polluted", nullptr},
      {"Array.prototype", "Array.prototype.sum = function () { return 0 }", "typeof [].sum", "undefined"},
      {"moment", "moment.fn.foo = 1", "moment().foo", nullptr},
      {"moment's locale", "moment.locale('fr'); moment.locale()", "moment.locale()", "en"},
      {"lodash", "_.mixin({bar: function () { return 2 }})", "typeof _.bar", "undefined"},
      {"a replaced library", "_ = 1", "typeof _", "function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)Engine().Run(Job(), c.first);
    ExpectValue(Engine(), c.then, c.want);
  }
}

TEST(ScriptEngineTest, RunawayScriptsStopAtTheDeadline) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Each case spins in a different place: plain code, code that swallows its own exceptions, the
  // regular-expression matcher, and code inside library calls. All of them must be interrupted.
  const Case cases[] = {
      {"loop", "while (true) {}"},
      {"loop that catches", "for (;;) { try { while (true) {} } catch (e) {} }"},
      {"catastrophic regexp", "/(a+)+b/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac')"},
      {"inside a library call", "_.times(1e9, function () { return moment() })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    ExpectError(Engine(), Context::Background().WithTimeout(200ms), c.text,
                "script stopped: context deadline exceeded");
    // took must be at least the 200ms deadline, so the stop cannot come early.
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);  // well below what an unchecked loop or match would take
    // The shared engine must still run normally after a stopped script.
    ExpectValue(Engine(), "5+1", 6);
  }
}

TEST(ScriptEngineTest, DoneContextsStopScripts) {
  // A negative timeout makes a context already past its deadline, so even the script "1" is
  // refused before it gives a value.
  ExpectError(Engine(), Context::Background().WithTimeout(-1s), "1", "script stopped: context deadline exceeded");

  auto [ctx, cancel] = Context::Background().WithCancel();
  // cancel is copied into the thread, which cancels after 100ms while the endless loop runs on
  // this thread. The error text must then name cancellation, not the deadline.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  ExpectError(Engine(), ctx, "while (true) {}", "script stopped: context canceled");
  canceller.join();
}

TEST(ScriptEngineTest, MemoryCapStopsScripts) {
  struct Case {
    const char* name;
    size_t limit;
    const char* text;
  };
  // The cap belongs to each engine, so every case builds its own engine. The cases fill memory
  // with arrays, with one very long string, and with objects made by lodash.
  const Case cases[] = {
      {"growing list, default cap", ScriptEngine::Options{}.memory_limit,
       "var a=[]; while(true) a.push(new Array(1e5))"},
      {"growing list, small cap", size_t{8} << 20, "var a=[]; while(true) a.push(new Array(1e5))"},
      {"one large text", size_t{8} << 20, "'x'.repeat(1e8).length"},
      {"libraries in a small cap", size_t{8} << 20, "var a=[]; while(true) a.push(_.range(1000))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptEngine::Options options;
    options.memory_limit = c.limit;
    const ScriptEngine engine(options);
    // The error names the exact cap in bytes; for example, 8 << 20 appears as 8388608.
    ExpectError(engine, Job(), c.text, "script stopped: memory limit of " + std::to_string(c.limit) + " bytes reached");
    // After a run hits the cap, the same engine must still load both libraries: 3 + 2024 gives
    // 2027.
    ExpectValue(engine, "_.sum([1,2]) + moment('2024-01-31').year()", 2027);
  }
}

TEST(ScriptEngineTest, GarbageDoesNotCountAgainstTheCap) {
  ScriptEngine::Options options;
  // With a 4 MiB cap, each loop below allocates far more than that in total but keeps little
  // alive. Collected garbage, including objects that refer to themselves, must not count against
  // the cap.
  options.memory_limit = size_t{4} << 20;
  const ScriptEngine engine(options);
  struct Case {
    const char* name;
    const char* text;
    Value want;
  };
  // In "texts", joining 100 empty elements with 'x19999' gives 99 copies of 6 characters, so the
  // length is 594.
  const Case cases[] = {
      {"cycles", "for (var i = 0; i < 200000; i++) { var a = {}; a.self = a; } i", 200000},
      {"texts", "var s; for (var i = 0; i < 20000; i++) s = new Array(100).join('x' + i); s.length", 594},
      {"library objects", "var n = 0; for (var i = 0; i < 2000; i++) n += _.range(100).length; n", 200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectValue(engine, c.text, c.want);
  }
}

class RequireTest : public testing::Test {
 protected:
  void SetUp() override {
    // The path includes the process id and the test name, so separate test processes and tests do
    // not share a directory. remove_all then clears leftovers from an earlier run.
    dir_ = std::filesystem::temp_directory_path() / ("dravik_script_test_" + std::to_string(::getpid()) + "_" +
                                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "js_modules" / "sub");
    Write("js_modules/answer.js", "module.exports = {v: 42};");
    Write("js_modules/exported.js", "exports.name = 'exported'; exports.self = this === exports;");
    Write("js_modules/sub/b.js", "var c = require('./c'); module.exports = {v: c.v + 1, id: module.id};");
    Write("js_modules/sub/c.js", "module.exports = {v: 1};");
    Write("js_modules/counter.js", "var n = 0; module.exports = function () { return ++n; };");
    Write("js_modules/years.js", "module.exports = moment('2024-01-31').format('YYYY') + _.sum([1]);");
    Write("js_modules/broken.js", "module.exports = ;");
    Write("js_modules/throws.js", "throw new Error('module failed');");
    Write("js_modules/cycle_a.js", "exports.a = 1; exports.b = require('./cycle_b').b;");
    Write("js_modules/cycle_b.js", "exports.b = require('./cycle_a').a + 1;");
    Write("js_modules/escape.js", "module.exports = require('../outside');");
    Write("js_modules/a.json", "{}");
    Write("outside.js", "module.exports = 'outside';");
    // link.js lies inside the module directory but points at outside.js, and dir.js is a directory
    // with a .js name. Both must be refused.
    std::filesystem::create_symlink(dir_ / "outside.js", dir_ / "js_modules" / "link.js");
    std::filesystem::create_directories(dir_ / "js_modules" / "dir.js");
    ScriptEngine::Options options;
    options.module_dir = dir_ / "js_modules";
    // The engine is built only after every file exists, with module_dir set to the js_modules
    // directory.
    engine_ = std::make_unique<ScriptEngine>(options);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary ofstream flushes and closes at the end of the statement, so each file is
  // complete before the next call.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  std::filesystem::path dir_;
  std::unique_ptr<ScriptEngine> engine_;
};

TEST_F(RequireTest, LoadsModulesInsideTheModuleDirectory) {
  struct Case {
    const char* text;
    Value want;
  };
  // 'sub/b' resolves './c' inside sub, so v is 1 + 1, and id is the path relative to the module
  // directory. counter is cached within one run, so n counts 1 then 2, and the sum is 3. cycle_b
  // reads a = 1 from cycle_a's partial exports. throws fails on both requires because a failed
  // module is not cached.
  const Case cases[] = {
      {"require('answer').v", 42},
      {"require('./answer.js').v", 42},
      {"require('sub/b')", Object{{"v", 2}, {"id", "sub/b.js"}}},
      {"require('sub/../answer').v", 42},
      {"require('exported')", Object{{"name", "exported"}, {"self", true}}},
      {"require('counter')() + require('counter')()", 3},
      {"require('years')", "20241"},
      {"require('cycle_a')", Object{{"a", 1}, {"b", 2}}},
      {"try { require('throws') } catch (e) {} try { require('throws') } catch (e) { e.message }", "module failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExpectValue(*engine_, c.text, c.want);
  }
  // Each text has its own module instances.
  ExpectValue(*engine_, "require('counter')()", 1);
}

TEST_F(RequireTest, RefusesWhatIsNotAModuleInside) {
  struct Case {
    const char* text;
    std::string want;  // the error text starts with it
  };
  // 'escape' reports the id it required itself, '../outside'. 'fs' is just a missing file, because
  // there are no built-in modules.
  const Case cases[] = {
      {"require('../x')", "Error: require: module '../x' is outside the module directory"},
      {"require('../outside')", "Error: require: module '../outside' is outside the module directory"},
      {"require('/etc/passwd')", "Error: require: module '/etc/passwd' is an absolute path"},
      {"require('a.json')", "Error: require: module 'a.json' is not a .js module"},
      {"require('missing')", "Error: require: module 'missing' cannot be found"},
      {"require('fs')", "Error: require: module 'fs' cannot be found"},
      {"require('link')", "Error: require: module 'link' is outside the module directory"},
      {"require('dir.js')", "Error: require: module 'dir.js' is not a file"},
      {"require('escape')", "Error: require: module '../outside' is outside the module directory"},
      {"require('')", "Error: require: module '' is not a valid module id"},
      {"require(5)", "TypeError: require: the module id must be a string"},
      {"require('broken')", "SyntaxError"},
      {"require('throws')", "Error: module failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExpectError(*engine_, Job(), c.text, c.want);
  }
}

TEST(ScriptEngineTest, RequireDefaultsToJsModulesInTheWorkingDirectory) {
  // The default module_dir is a relative path, so it is resolved against the process's working
  // directory.
  EXPECT_EQ(ScriptEngine::Options{}.module_dir, std::filesystem::path("js_modules"));
  ExpectError(Engine(), Job(), "require('dravik_no_such_module')",
              "Error: require: module 'dravik_no_such_module' cannot be found");
}

TEST(ScriptEngineTest, ServesFourThreadsAtOnce) {
  struct Case {
    const char* text;
    Value want;
  };
  // The last case checks isolation under concurrency: leak is undefined at the start of every run,
  // so the answer must always be 1.
  const std::vector<Case> cases = {
      {"5+1", 6},
      {"moment('2024-01-31 10:00:00').add(1,'month').format('YYYY-MM-DD')", "2024-02-29"},
      {"_.sum([1,2,3])", 6},
      {"'资产相关统计'", "资产相关统计"},
      {"leak = (typeof leak === 'undefined') ? 1 : 2", 1},
  };
  constexpr int kThreads = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Each thread starts at a different case and walks all of them over 40 runs. Failures go into
    // an atomic counter rather than gtest assertions made from the worker threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const Case& c = cases[(t + i) % cases.size()];
        auto got = Engine().Run(Job(), c.text);
        if (!got || *got != c.want) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace dravik::service::flow
