// Test doubles for the job road: a job client that records its commands and
// an API client that answers record lookups from tables. For tests only.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/mocks/flow/flow_testing.h is for tests only: link dravik_flow_mocks"
#endif

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/init/zeebe/job.h"
#include "service/util/json/json.h"
#include "tests/mocks/api/api_testing.h"

namespace dravik::service::flow::testing {

// Stores each completed or failed job command in public vectors that tests inspect. Unlike
// FakeApi, it takes no lock around them.
class RecordingJobClient final : public zeebe::JobClient {
 public:
  struct Completed {
    int64_t key;
    std::string variables;
  };
  struct Failed {
    int64_t key;
    int32_t retries;
    std::string message;
    std::optional<Context::Clock::time_point> deadline;  // of the command's context
  };

  Result<void> CompleteJob(const Context& ctx, int64_t key, const std::string& variables) override {
    // When the context already reports an error, that error is returned and nothing is recorded,
    // so the vectors hold only commands that went through.
    if (auto e = ctx.Err()) return *e;
    completed.push_back({key, variables});
    return {};
  }
  Result<void> FailJob(const Context& ctx, int64_t key, int32_t retries, const std::string& message) override {
    if (auto e = ctx.Err()) return *e;
    // Keeps the context's deadline, or none, so a test can check how long a fail command was
    // given.
    failed.push_back({key, retries, message, ctx.Deadline()});
    return {};
  }
  std::string Describe() const override { return "&{recording}"; }

  std::vector<Completed> completed;
  std::vector<Failed> failed;
};

// Answers the lookups of template resolution; everything else is refused.
class FakeApi final : public api::testing::UnimplementedClient {
 public:
  struct Call {
    std::string op, id;
    api::Headers headers;
    std::string query;
  };

  // Lookup tables keyed by id. An id missing from its table gives an error rather than an empty
  // Value.
  std::map<std::string, Value> nodes, users, models, departments;
  // Defaults to an empty array and is returned whole for any query. The query itself only reaches
  // calls.
  Value systemVariables = json::Array();
  // When set, every lookup fails with this error after being recorded.
  std::optional<Error> refuse;
  std::vector<Call> calls;

  Result<void> FindNodeById(api::Headers& h, std::string_view id, Value* out) override {
    return ById("FindNodeById", nodes, h, id, out);
  }
  Result<void> FindUserById(api::Headers& h, std::string_view id, Value* out) override {
    return ById("FindUserById", users, h, id, out);
  }
  Result<void> FindModelById(api::Headers& h, std::string_view id, Value* out) override {
    return ById("FindModelById", models, h, id, out);
  }
  Result<void> FindDepartmentById(api::Headers& h, std::string_view id, Value* out) override {
    return ById("FindDepartmentById", departments, h, id, out);
  }
  Result<void> FindSystemVariableQuery(api::Headers& h, const Value& query, Value* out) override {
    Record("FindSystemVariableQuery", h, "", *json::Marshal(query));
    if (refuse) return *refuse;
    if (out) *out = systemVariables;
    return {};
  }

 private:
  // Appends to calls under mu_. The id is copied into a std::string, so the record owns its text
  // after the view's source is gone.
  void Record(std::string op, const api::Headers& h, std::string_view id, std::string query = {}) {
    std::lock_guard lock(mu_);
    calls.push_back({std::move(op), std::string(id), h, std::move(query)});
  }
  // Records first, then checks refuse, then looks up the id. A refused or unknown id therefore
  // still shows in calls, and out is written only when the id is found.
  Result<void> ById(const char* op, const std::map<std::string, Value>& table, api::Headers& h, std::string_view id,
                    Value* out) {
    Record(op, h, id);
    if (refuse) return *refuse;
    auto it = table.find(std::string(id));
    if (it == table.end()) return errors::New("资源不存在");
    if (out) *out = it->second;
    return {};
  }
  std::mutex mu_;
};

}  // namespace dravik::service::flow::testing
