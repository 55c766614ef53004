// The script engine per text: texts that do not touch the libraries (a
// plain word, a number, arithmetic), a Moment.js call, on 1 and 4 threads,
// and the Moment.js call run the naive way (both libraries parsed per text)
// as the reference. Run: build-dir/bench/script_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "service/flow/script.h"

namespace dravik::service::flow {
namespace {

constexpr std::string_view kTexts[] = {
    "资产相关统计",
    "123",
    "5+1",
    "moment('2024-01-31 10:00:00').add(1,'month').format('YYYY-MM-DD HH:mm:ss')",
};
constexpr const char* kLabels[] = {"plain word", "number", "arithmetic", "moment"};

const ScriptEngine& Engine() {
  static const ScriptEngine engine;
  return engine;
}

template <bool kNaive>
void RunText(benchmark::State& state) {
  const ScriptEngine& engine = Engine();
  const std::string_view text = kTexts[state.range(0)];
  const Context ctx = Context::Background().WithTimeout(std::chrono::hours(1));
  for (auto _ : state) {
    auto r = kNaive ? engine.RunNaive(ctx, text) : engine.Run(ctx, text);
    benchmark::DoNotOptimize(r);
    // The plain word is no script: it fails, as a template's plain word does.
    if (!r && state.range(0) != 0) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
  }
  state.SetLabel(kLabels[state.range(0)]);
  state.SetItemsProcessed(state.iterations());
}

void BM_Run(benchmark::State& state) { RunText<false>(state); }
void BM_RunNaive(benchmark::State& state) { RunText<true>(state); }

BENCHMARK(BM_Run)->DenseRange(0, 3)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunNaive)->Arg(3)->Arg(0)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dravik::service::flow

int main(int argc, char** argv) {
  // Moment.js formats in the local zone; pin it so figures compare across machines.
  setenv("TZ", "Asia/Shanghai", 0);  // NOLINT(concurrency-mt-unsafe): before any thread
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  dravik::service::flow::Engine();  // construction (library compilation) stays out of the figures
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
