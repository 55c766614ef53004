#include "service/init/zeebe/job.h"

#include "service/util/strings/strings.h"

namespace dravik::service::zeebe {

void GoFormat(Printer& p, const ActivatedJob& j) {
  p.String(Sprintf(
      "{Key:%d Type:%s ProcessInstanceKey:%d BpmnProcessId:%s ProcessDefinitionVersion:%d ProcessDefinitionKey:%d "
      "ElementId:%s ElementInstanceKey:%d CustomHeaders:%s Worker:%s Retries:%d Deadline:%d Variables:%s "
      "TenantId:%s}",
      j.key, j.type, j.processInstanceKey, j.bpmnProcessId, j.processDefinitionVersion, j.processDefinitionKey,
      j.elementId, j.elementInstanceKey, j.customHeaders, j.worker, j.retries, j.deadline, j.variables, j.tenantId));
}

Result<void> FailJobMessage(const Context& ctx, JobClient& client, const ActivatedJob& job, std::string message) {
  // The gateway refuses a message above its limit (4 MiB) or, if it checks,
  // one that is not UTF-8 (the field is a protobuf string); the job would be
  // handed out again with its retries unchanged, time after time.
  if (auto fit = strings::FitText(message, errors::kMaxTextSize)) message = std::move(*fit);
  auto sent = client.FailJob(ctx, job.key, job.retries - 1, message);
  if (!sent) return errors::Errorf("fail job %d: %s", job.key, sent.error());
  return {};
}

}  // namespace dravik::service::zeebe
