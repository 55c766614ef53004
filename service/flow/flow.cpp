/*
 * Takes one activated job from its custom headers and variables to a complete-job or fail-job
 * command. flowHandler decodes the headers, requires the config header and the #project variable,
 * and resolves the config template against the variables through ConvertVariable and the api
 * client. It then calls the node handler, files a non-empty result under the job's element id and
 * sends the variables back with CompleteJob. Flow logs the outcome, and on any error fails the job
 * with the error's text under FailContext, so the job's own deadline does not cut the fail command
 * short.
 */
#include "service/flow/flow.h"

#include <map>

#include "service/flow/template.h"
#include "service/logger/logger.h"
#include "service/util/json/json.h"
#include "service/util/jsonpath/jsonpath.h"

namespace dravik::service::flow {
namespace {

using Headers = std::map<std::string, std::string>;

// Prints headers in the default map form: map[k:v ...] in key order.
struct HeaderText {
  const Headers& h;
};
// Builds the whole text first and hands it to the printer once; std::map iterates in key order, so
// {"b":"2","a":"1"} prints as map[a:1 b:2].
void GoFormat(Printer& p, const HeaderText& t) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : t.h) {
    if (!first) s += ' ';
    first = false;
    s += k;
    s += ':';
    s += v;
  }
  s += ']';
  p.String(s);
}

// The context of the fail command: the job's own while it has
// kFailJobTimeout left, else a fresh one that ends kFailJobTimeout from now,
// so the command gets the longer of the two.
Context FailContext(const Context& ctx) {
  // A done context, whether canceled or past its deadline, always gets the fresh one; a live
  // context with no deadline is kept. With 3 s left the fail command gets a fresh 10 s, and with
  // 60 s left the job's own deadline.
  if (!ctx.Done()) {
    const auto deadline = ctx.Deadline();
    if (!deadline || *deadline - Context::Clock::now() >= kFailJobTimeout) return ctx;
  }
  return Context::Background().WithTimeout(kFailJobTimeout);
}

}  // namespace

Result<void> flowHandler(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job, api::Client& api,
                         const Handler& handler) {
  const int64_t key = job.key;

  Headers headers;
  if (auto r = json::Unmarshal(job.customHeaders, headers); !r) return errors::Errorf("获取header错误: %s", r.error());
  const auto conf = headers.find("config");
  if (conf == headers.end()) return errors::Plain("未找到配置字段");
  logger::Debugf("流程 [%s] 头数据: %+v", job.bpmnProcessId, HeaderText{headers});

  Value decoded;
  if (auto r = json::Unmarshal(job.variables, decoded); !r) return errors::Errorf("获取变量错误: %s", r.error());
  if (!decoded.IsNull() && !decoded.IsObject())
    return errors::Errorf("获取变量错误: %s", json::TypeError(decoded, "map[string]interface {}", {}));
  if (decoded.IsNull()) decoded = json::Object();  // "null" decodes to no variables
  json::Object& variables = *decoded.GetObject();
  logger::Debugf("流程 [%s] 变量数据: %+v", job.bpmnProcessId, variables);

  // The variables go to ConvertVariable as bytes; a marshal failure is returned without a prefix.
  auto variablesBytes = json::Marshal(variables);
  if (!variablesBytes) return variablesBytes.error();

  const jsonpath::Lookup project = jsonpath::Get(decoded, "#project");
  if (!project.Exists()) return errors::Plain("未找到项目ID");
  const std::string projectID = project.String();

  auto value = json::Parse(conf->second);
  if (!value) return errors::Errorf("转换配置信息错误: %s", value.error());

  auto data = ConvertVariable(ctx, api, *variablesBytes, std::move(*value));
  if (!data) return errors::Errorf("变量替换错误: %s", data.error());
  logger::Debugf("处理后的数据: %+v", *data);

  auto result = handler(projectID, *data);
  if (!result) return errors::Errorf("处理结果错误: %s", result.error());
  // A non-empty result replaces any value already under the element id, as the "stats_1":"old"
  // test shows.
  if (!result->empty()) variables.Set(job.elementId, std::move(*result));

  auto completed = json::Marshal(variables);
  if (!completed) return errors::Errorf("创建请求错误: %s", completed.error());
  if (auto sent = client.CompleteJob(ctx, key, *completed); !sent)
    return errors::Errorf("发请求错误: %s", sent.error());
  return {};
}

void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job, api::Client& api,
          const Handler& handler) {
  auto r = flowHandler(ctx, client, job, api, handler);
  if (r) {
    logger::Debugf("执行任务 [%s] 成功", job.bpmnProcessId);
    return;
  }
  const std::string text = r.error().Text();
  logger::Errorf("流程 [%s] %s", job.bpmnProcessId, text);
  if (auto failed = zeebe::FailJob(FailContext(ctx), client, job, "%s", text); !failed)
    logger::Errorf("流程 [%s] 失败请求错误: %s", job.bpmnProcessId, failed.error());
}

}  // namespace dravik::service::flow
