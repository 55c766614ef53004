/*
 * Serves the control routes on a cpp-httplib server running on its own thread, turning each
 * request into a call on the GatewayStandIn it refers to and each answer into JSON. Start builds
 * the server, registers every route, then starts serving and learns the bound port; the destructor
 * stops the server and joins its thread. Job bodies take headers and variables either as JSON
 * objects or as JSON texts, and ObjectText turns both into one text for NewJob.
 */
#include "tests/stand_ins/gateway/control.h"

#include <httplib.h>

#include "service/util/json/json.h"
#include "tests/stand_ins/gateway/serve.h"

namespace dravik::stand_ins::gateway {
namespace {

namespace json = service::json;

// If the body cannot be marshaled, the client still gets "{}" with the chosen status.
void Reply(httplib::Response& res, int status, const json::Value& body) {
  auto text = json::Marshal(body);
  res.status = status;
  res.set_content((text ? *text : std::string("{}")) + "\n", "application/json");
}

// Every error answer has the shape {"error": why}.
void Fail(httplib::Response& res, int status, const std::string& why) {
  Reply(res, status, json::Object{{"error", why}});
}

// A JSON object given as an object or as a JSON text; empty when absent.
std::optional<std::string> ObjectText(const json::Value* v, const std::string& fallback) {
  // An absent or null field keeps `fallback`, the NewJob default. A string must itself parse to a
  // JSON object and is kept exactly as written; an object is marshaled to compact text; anything
  // else, such as [1] or a string "[1]", yields nullopt, which the /jobs route answers with 400.
  if (!v || v->IsNull()) return fallback;
  if (const std::string* s = v->GetString()) {
    auto parsed = json::Parse(*s);
    if (!parsed || !parsed->IsObject()) return std::nullopt;
    return *s;
  }
  if (!v->IsObject()) return std::nullopt;
  auto text = json::Marshal(*v);
  if (!text) return std::nullopt;
  return *text;
}

// Names are matched exactly, case included; any other name gives nullopt and /inject answers 400.
std::optional<Rpc> RpcNamed(const std::string& name) {
  if (name == "Topology") return Rpc::kTopology;
  if (name == "ActivateJobs") return Rpc::kActivateJobs;
  if (name == "CompleteJob") return Rpc::kCompleteJob;
  if (name == "FailJob") return Rpc::kFailJob;
  return std::nullopt;
}

}  // namespace

// variables appears only for completed jobs: empty completed variables show as {}, and a text that
// does not parse as JSON is shown as a JSON string holding that text.
json::Object JobToJson(const Job& j) {
  json::Object o{{"key", j.key},
                 {"type", j.spec.type},
                 {"state", StateName(j.state)},
                 {"retries", j.retries},
                 {"activations", j.activations},
                 {"failures", j.failures},
                 {"errorMessage", j.error_message}};
  if (j.state == JobState::kCompleted) {
    auto v = json::Parse(j.completed_variables.empty() ? "{}" : j.completed_variables);
    o.Set("variables", v ? *v : json::Value(j.completed_variables));
  }
  return o;
}

// Routes are registered before ServeInBackground starts the thread, so the server never runs
// without them. The constructor is private, so Start is the only way to make a ControlServer.
Result<std::unique_ptr<ControlServer>> ControlServer::Start(GatewayStandIn& gateway, int port) {
  std::unique_ptr<ControlServer> c(new ControlServer(gateway));
  c->server_ = std::make_unique<httplib::Server>();
  c->Routes();
  auto bound = ServeInBackground(*c->server_, port, c->thread_, "control port");
  if (!bound) return bound.error();
  c->port_ = *bound;
  return c;
}

ControlServer::ControlServer(GatewayStandIn& gateway) : gateway_(gateway) {}

ControlServer::~ControlServer() { StopServing(server_.get(), thread_); }

std::string ControlServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ControlServer::Routes() {
  server_->Post("/jobs", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = json::Parse(req.body);
    if (!body || !body->IsObject()) return Fail(res, 400, "the body is not a JSON object");
    NewJob job;
    // A missing or non-string type leaves job.type empty, which the next line refuses.
    if (const json::Value* t = body->Find("type"); t && t->GetString()) job.type = *t->GetString();
    if (job.type.empty()) return Fail(res, 400, "type is required");
    auto headers = ObjectText(body->Find("customHeaders"), job.custom_headers);
    auto variables = ObjectText(body->Find("variables"), job.variables);
    if (!headers || !variables) return Fail(res, 400, "customHeaders and variables must be JSON objects");
    job.custom_headers = *headers;
    job.variables = *variables;
    // A non-numeric retries keeps the NewJob default; a fractional number is cut toward zero by
    // the cast.
    if (const json::Value* r = body->Find("retries"); r && r->Number())
      job.retries = static_cast<int32_t>(*r->Number());
    if (const json::Value* p = body->Find("bpmnProcessId"); p && p->GetString()) job.bpmn_process_id = *p->GetString();
    if (const json::Value* e = body->Find("elementId"); e && e->GetString()) job.element_id = *e->GetString();
    // The answer carries the key that CreateJob gave the new job.
    Reply(res, 200, json::Object{{"key", gateway_.CreateJob(std::move(job))}});
  });

  server_->Get(R"(/jobs/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    const int64_t key = std::stoll(req.matches[1]);
    // wait is in milliseconds; absent, zero, negative or non-numeric (atol gives 0) means no wait.
    // When WaitForOutcome yields nothing, the job is read as it stands, so only an unknown key
    // reaches 404.
    const long wait = req.has_param("wait") ? std::atol(req.get_param_value("wait").c_str()) : 0;
    std::optional<Job> job = wait > 0 ? gateway_.WaitForOutcome(key, std::chrono::milliseconds(wait)) : std::nullopt;
    if (!job) job = gateway_.GetJob(key);
    if (!job) return Fail(res, 404, "no job with key " + std::to_string(key));
    Reply(res, 200, JobToJson(*job));
  });

  server_->Get("/jobs", [this](const httplib::Request&, httplib::Response& res) {
    json::Array jobs;
    for (const Job& j : gateway_.Jobs()) jobs.push_back(JobToJson(j));
    Reply(res, 200, jobs);
  });

  // Each recorded ActivateJobs request is shown with its own fields plus the code, jobs and
  // messages recorded for it.
  server_->Get("/calls/activate", [this](const httplib::Request&, httplib::Response& res) {
    json::Array calls;
    for (const auto& c : gateway_.ActivateCalls()) {
      calls.push_back(json::Object{{"type", c.request.type()},
                                   {"worker", c.request.worker()},
                                   {"timeout", c.request.timeout()},
                                   {"maxJobsToActivate", c.request.maxjobstoactivate()},
                                   {"requestTimeout", c.request.requesttimeout()},
                                   {"code", c.code},
                                   {"jobs", c.jobs},
                                   {"messages", c.messages}});
    }
    Reply(res, 200, calls);
  });

  server_->Post("/inject", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = json::Parse(req.body);
    const json::Value* rpc = body ? body->Find("rpc") : nullptr;
    const json::Value* code = body ? body->Find("code") : nullptr;
    const json::Value* count = body ? body->Find("count") : nullptr;
    auto which = rpc && rpc->GetString() ? RpcNamed(*rpc->GetString()) : std::nullopt;
    // code must be a gRPC status code from 1 to 16, so 0 (OK) is refused; a fractional code such
    // as 14.5 passes and becomes 14.
    if (!which || !code || !code->Number() || *code->Number() < 1 || *code->Number() > 16)
      return Fail(res, 400, R"(want {"rpc": "ActivateJobs", "code": 14, "count": 1})");
    // count defaults to 1 when absent or not a number.
    const int n = count && count->Number() ? static_cast<int>(*count->Number()) : 1;
    gateway_.InjectFailures(*which, static_cast<grpc::StatusCode>(static_cast<int>(*code->Number())), n);
    Reply(res, 200, json::Object{{"injected", n}});
  });
}

}  // namespace dravik::stand_ins::gateway
