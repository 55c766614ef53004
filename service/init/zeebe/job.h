// The engine's side of one job as a job handler sees it: the activated job
// record and the job client that completes or fails it. The job client is
// shared by the worker's handler threads and must be safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/util/sprintf/sprintf.h"

namespace dravik::service::zeebe {

// One activated job, as the gateway hands it out.
struct ActivatedJob {
  int64_t key = 0;
  std::string type;
  int64_t processInstanceKey = 0;
  std::string bpmnProcessId;
  int32_t processDefinitionVersion = 0;
  int64_t processDefinitionKey = 0;
  std::string elementId;
  int64_t elementInstanceKey = 0;
  std::string customHeaders;  // a JSON object of texts
  std::string worker;
  int32_t retries = 0;
  int64_t deadline = 0;   // Unix milliseconds
  std::string variables;  // a JSON object
  std::string tenantId;
};

// "%v" and "%+v" print every field with its name.
void GoFormat(Printer& p, const ActivatedJob& job);

// The complete-job and fail-job commands of the engine.
class JobClient {
 public:
  virtual ~JobClient() = default;
  // Completes the job with the variables (one JSON object).
  virtual Result<void> CompleteJob(const Context& ctx, int64_t job_key, const std::string& variables_json) = 0;
  // Fails the job with the retries left and the message the engine shows.
  virtual Result<void> FailJob(const Context& ctx, int64_t job_key, int32_t retries,
                               const std::string& error_message) = 0;
  // The text form that the per-job diagnostic line shows.
  virtual std::string Describe() const = 0;
};

inline void GoFormat(Printer& p, const JobClient& client) { p.String(client.Describe()); }

// Fails `job` with one retry fewer and the formatted message, made valid
// UTF-8 and cut to errors::kMaxTextSize (strings::FitText); an error
// "fail job %d: %s" when the command cannot be sent.
Result<void> FailJobMessage(const Context& ctx, JobClient& client, const ActivatedJob& job, std::string message);

template <class... Args>
Result<void> FailJob(const Context& ctx, JobClient& client, const ActivatedJob& job, std::string_view format,
                     const Args&... a) {
  return FailJobMessage(ctx, client, job, Sprintf(format, a...));
}

}  // namespace dravik::service::zeebe
