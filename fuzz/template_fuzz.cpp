// Fuzzes template resolution: the first line of the input is the variables
// document, the rest one text of a node configuration, resolved by
// ConvertVariable against an API double that knows a few records. Each text
// has a 100 ms deadline, so a looping script ends well within the fuzzer's
// time-out. Log lines go nowhere.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/discard_logs.h"
#include "service/flow/template.h"
#include "service/util/json/json.h"
#include "tests/mocks/flow/flow_testing.h"

namespace dravik::service::flow {
namespace {

using fuzz::Check;

// The records that "#$" references of the seeds name.
testing::FakeApi& Api() {
  static testing::FakeApi* api = [] {
    auto* a = new testing::FakeApi;
    a->nodes["dev7"] = json::Object{{"name", "泵站"}, {"id", "dev7"}, {"level", 3}};
    a->users["u1"] = json::Object{{"name", "张三"}};
    a->models["m1"] = json::Object{{"name", "水泵"}};
    a->departments["d1"] = json::Object{{"name", "运维部"}};
    a->systemVariables = json::Array{json::Object{{"uid", "s1"}, {"type", "number"}, {"value", 5}}};
    return a;
  }();
  return *api;
}

}  // namespace
}  // namespace dravik::service::flow

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dravik::fuzz::DiscardLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace flow = dravik::service::flow;
  using dravik::service::Context;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view variables = input.substr(0, nl), text = input.substr(nl + 1);

  flow::testing::FakeApi& api = flow::Api();
  api.calls.clear();
  const Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(100));
  (void)flow::ConvertVariable(ctx, api, variables, dravik::service::Value(text));
  // Only placeholders look records up.
  if (text.find("${") == std::string_view::npos)
    flow::Check(api.calls.empty(), "a text without placeholders called the API");
  return 0;
}
