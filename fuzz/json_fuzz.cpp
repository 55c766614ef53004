// Fuzzes the JSON decoder: any text that decodes must encode, and the
// encoding (compact and indented) must decode to an equal value. The value
// is also decoded into a record, for the field conversions.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "service/util/json/json.h"

namespace dravik::service::json {
namespace {

using fuzz::Check;

// Fields of each decoded kind, the integer ones of several widths.
struct Sample {
  std::string Name;
  int32_t Count = 0;
  uint16_t Port = 0;
  int64_t Big = 0;
  uint64_t Huge = 0;
  double Ratio = 0;
  bool On = false;
  std::optional<int64_t> Limit;
  std::vector<int16_t> List;
  std::map<std::string, uint32_t> Counts;
  Value Rest;
  static constexpr auto Fields() {
    return std::make_tuple(F("name", &Sample::Name), F("count", &Sample::Count), F("port", &Sample::Port),
                           F("big", &Sample::Big), F("huge", &Sample::Huge), F("ratio", &Sample::Ratio),
                           F("on", &Sample::On), F("limit", &Sample::Limit, kOmitEmpty), F("list", &Sample::List),
                           F("counts", &Sample::Counts), F("rest", &Sample::Rest));
  }
};

}  // namespace
}  // namespace dravik::service::json

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = dravik::service::json;
  const auto v = json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;

  // Decoded values hold finite numbers and no times: they always encode.
  const auto text = json::Marshal(*v);
  json::Check(text.has_value(), "a decoded value does not encode");
  const auto again = json::Parse(*text);
  json::Check(again.has_value(), "the encoding does not decode");
  json::Check(*again == *v, "the encoding decodes to a different value");
  json::Check(*json::Marshal(*again) == *text, "the encoding changes when encoded again");
  const auto indented = json::Parse(json::Indent(*text, "", "  "));
  json::Check(indented.has_value() && *indented == *v, "the indented encoding decodes to a different value");

  json::Sample s;
  if (json::DecodeFrom(*v, s)) json::Check(json::Marshal(s).has_value(), "a decoded record does not encode");
  return 0;
}
