// A platform stand-in for the statistics tests: it answers the warning, asset,
// data and worksheet queries from canned replies and records each request.
// For tests only.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/mocks/bll/bll_testing.h is for tests only: link dravik_bll_mocks"
#endif

#include <optional>
#include <string>
#include <vector>

#include "service/util/json/json.h"
#include "tests/mocks/api/api_testing.h"

namespace dravik::internal::app::bll::testing {

namespace api = service::api;
using service::Error;
using service::Result;
using service::Value;

// Each of the four overridden queries logs a Call, then fails with its preset error if one is set,
// and otherwise copies its canned reply. Every other operation keeps the inherited failing stub.
class StatsApi final : public api::testing::UnimplementedClient {
 public:
  struct Call {
    std::string op;
    api::Headers headers;
    std::string query;  // JSON of the query or body
    bool archive = false;
    std::string table;
  };

  // nodeReply starts as an empty JSON array, so FindNodeQuery yields an array even when a test
  // sets nothing. The other replies start null and leave out untouched.
  Value warnReply, nodeReply = service::json::Array(), dataReply, extReply;
  std::optional<Error> warnError, nodeError, dataError, extError;
  std::vector<Call> calls;

  Result<void> FindWarnQuery(api::Headers& h, bool archive, const Value& q, Value* out) override {
    // The query is kept as marshalled JSON text, so tests compare it as a string.
    return Answer({"FindWarnQuery", h, *service::json::Marshal(q), archive, ""}, warnError, warnReply, out);
  }
  Result<void> FindNodeQuery(api::Headers& h, const Value& q, Value* out) override {
    return Answer({"FindNodeQuery", h, *service::json::Marshal(q), false, ""}, nodeError, nodeReply, out);
  }
  Result<void> PostQuery(api::Headers& h, const Value& q, Value* out) override {
    return Answer({"PostQuery", h, *service::json::Marshal(q), false, ""}, dataError, dataReply, out);
  }
  Result<void> FindExtQuery(api::Headers& h, std::string_view table, const Value& q, Value* out) override {
    return Answer({"FindExtQuery", h, *service::json::Marshal(q), false, std::string(table)}, extError, extReply, out);
  }

 private:
  // The call is recorded before the error check, so refused requests still appear in calls. A null
  // reply or a null out leaves *out as the caller had it.
  Result<void> Answer(Call call, const std::optional<Error>& err, const Value& reply, Value* out) {
    calls.push_back(std::move(call));
    if (err) return *err;
    if (out && !reply.IsNull()) *out = reply;
    return {};
  }
};

}  // namespace dravik::internal::app::bll::testing
