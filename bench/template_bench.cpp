// One text of a node configuration resolved end to end (placeholders, then
// the script): a plain word, a number, a placeholder with arithmetic and a
// Moment.js call, on 1 and 4 threads, and the Moment.js call run the naive
// way (both libraries parsed per text) as the reference.
// Run: build-dir/bench/template_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "service/flow/script.h"
#include "service/flow/template.h"
#include "service/logger/logger.h"
#include "service/util/json/json.h"
#include "tests/mocks/flow/flow_testing.h"

namespace dravik::service::flow {
namespace {

constexpr std::string_view kTexts[] = {
    "资产相关统计",
    "123",
    "${a}+1",
    "moment('2024-01-31 10:00:00').add(1,'month').format('YYYY-MM-DD HH:mm:ss')",
};
constexpr const char* kLabels[] = {"plain word", "number", "placeholder", "moment"};

const Value& Variables() {
  static const Value v = *json::Parse(R"({"#project":"p1","a":5})");
  return v;
}

void BM_TemplateVariableFlowBytes(benchmark::State& state) {
  testing::FakeApi api;
  const std::string_view text = kTexts[state.range(0)];
  const Context ctx = Context::Background().WithTimeout(std::chrono::hours(1));
  for (auto _ : state) {
    auto r = TemplateVariableFlowBytes(ctx, api, text, Variables());
    benchmark::DoNotOptimize(r);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
  }
  state.SetLabel(kLabels[state.range(0)]);
  state.SetItemsProcessed(state.iterations());
}

void BM_NaiveMoment(benchmark::State& state) {
  static const ScriptEngine engine;
  const Context ctx = Context::Background().WithTimeout(std::chrono::hours(1));
  for (auto _ : state) benchmark::DoNotOptimize(engine.RunNaive(ctx, kTexts[3]));
  state.SetLabel("moment, naive");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TemplateVariableFlowBytes)
    ->DenseRange(0, 3)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NaiveMoment)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dravik::service::flow

int main(int argc, char** argv) {
  setenv("TZ", "Asia/Shanghai", 0);  // NOLINT(concurrency-mt-unsafe): before any thread
  // The plain word logs its script warning; the level keeps the figures free of log writes.
  dravik::service::logger::SetLevel(dravik::service::logger::ErrorLevel);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
