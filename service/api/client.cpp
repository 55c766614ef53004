/*
 * Gives an HTTP client for the platform services; every request goes through Exchange. The
 * resource methods pass typed arguments to Call, which sorts them into Args, and Run then turns
 * those into a URL through MakeURL, along with the query parameters and an optional body. Exchange
 * runs Authorize first, which fills the caller's header map with a project, the default headers
 * and an Authorization value, and only then sends the request through the transport. Checked
 * accepts statuses 200 to 204 and turns any other reply into an error. The only state shared
 * between calls is the token cache, kept per project under mu_.
 */
#include "service/api/client.h"

#include <array>
#include <utility>

#include "service/api/transport.h"
#include "service/context/context.h"
#include "service/util/sprintf/sprintf.h"
#include "service/util/strings/strings.h"
#include "service/util/sync/mutex.h"

namespace dravik::service::api {
namespace {

// FillDefaults uses this scheme when Config::Schema is empty.
constexpr std::string_view kDefaultSchema = "http";
// FillDefaults uses this timeout when Config::Timeout is 0.
constexpr int64_t kDefaultTimeoutSeconds = 60;

// The Redis hash that holds one JSON token per project, with the project as the field.
constexpr std::string_view kTokenHash = "authToken";
// A cached token is used while it has at least this many seconds left.
constexpr int64_t kTokenMarginSeconds = 5;
constexpr std::string_view kTokenQueryError = "token查询错误: %s";
constexpr std::string_view kTokenParseError = "token解析错误: %s";
constexpr std::string_view kDriverStatusError = "请求状态:%d,响应:%s";
constexpr std::string_view kAuthorization = "Authorization";
constexpr std::string_view kAuthorizationFormat = "%s %s";

constexpr std::string_view kGet = "GET";
constexpr std::string_view kPost = "POST";
constexpr std::string_view kDelete = "DELETE";
constexpr std::string_view kPut = "PUT";
constexpr std::string_view kPatch = "PATCH";

// Each platform service's endpoint when Config::Host is empty, by the service's name, which is
// also the first segment of every path of that service.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kEndpoints{{
    {"core", "core:9000"},
    {"ext", "ext:9000"},
    {"event", "event:9000"},
    {"warning", "warning:9000"},
    {"driver", "driver:9000"},
    {"gateway", "gateway:9000"},
    {"flow", "flow:9000"},
    {"spm", "spm:9000"},
}};

// Takes the text before the first '/' as the service name, or the whole path when there is no '/'.
// For example "core/model/x" gives "core" and so "core:9000", while an unlisted "other/x" gives
// the bare name "other" as the host.
std::string_view Endpoint(std::string_view path) {
  std::string_view service = path.substr(0, path.find('/'));
  for (const auto& [name, endpoint] : kEndpoints)
    if (name == service) return endpoint;
  return service;
}

// Inclusive range: 204 counts as success, while 205 and 206 do not.
bool IsSuccess(int status) { return status >= 200 && status <= 204; }

// A status error of the frame: the trimmed reply body, with the stack of the failed call.
Error StatusError(const Response& reply) { return errors::New(strings::TrimSpace(reply.Body)); }

// Whole seconds since the epoch, read from the injected clock so that tests can control token
// expiry.
int64_t UnixSeconds(const clock::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Wall().time_since_epoch()).count();
}

// One resource operation: the path with a "%s" per path argument, the method, and whether the
// query goes into the body instead of the URL parameter "query".
struct Op {
  std::string_view path;
  std::string_view method;
  bool query_in_body = false;
};
// Passed as Op's third field so that the operation table reads plainly.
constexpr bool kQueryInBody = true;

// The arguments of one operation, told apart by their types.
struct Args {
  std::vector<std::string_view> path;
  std::optional<bool> archive;
  const Value* query = nullptr;
  const Data* data = nullptr;
  Value* result = nullptr;
};
// Call picks one of these overloads by argument type. Text arguments pile up in order and fill the
// "%s" slots from left to right, while a second argument of any other kind replaces the first.
void Add(Args& a, std::string_view path_argument) { a.path.push_back(path_argument); }
void Add(Args& a, bool archive) { a.archive = archive; }
void Add(Args& a, const Value& query) { a.query = &query; }
void Add(Args& a, const Data& data) { a.data = &data; }
void Add(Args& a, Value* result) { a.result = result; }
void Add(Args& a, const char*) = delete;  // would silently become the bool

class ClientImpl final : public Client {
 public:
  // cfg_ is declared before timeout_, so timeout_ reads the Timeout that already has its default
  // filled in. clock_ binds to the clock that options.clock names, so that clock must outlive the
  // client.
  ClientImpl(std::shared_ptr<redisdb::Client> redis, Config cfg, const Options& options)
      : redis_(std::move(redis)),
        cfg_(FillDefaults(std::move(cfg))),
        timeout_(std::chrono::seconds(cfg_.Timeout)),
        clock_(options.clock),
        transport_(options.connect_to) {}

  // A cached token is used while now + 5 <= ExpiresAt. With ExpiresAt at 1005 a token is still
  // used at second 1000, but at second 1001 it is read again from Redis, and the fresh copy
  // replaces the cached one.
  Result<AuthToken> FindToken(std::string_view project) override DRAVIK_EXCLUDES(mu_) {
    // Held across the Redis read: lookups of all projects wait while one of them reads.
    sync::MutexLock lock(mu_);
    auto cached = tokens_.find(project);
    if (cached != tokens_.end() && UnixSeconds(clock_) + kTokenMarginSeconds <= cached->second.ExpiresAt)
      return cached->second;
    // Uses a background context, so the read does not depend on any caller's deadline.
    auto text = redis_->HGet(Context::Background(), kTokenHash, project);
    if (!text) {
      // A missing field is returned unwrapped so callers can test it with Is(redisdb::Nil()), as
      // FindProjectQuery does.
      if (text.error().Is(redisdb::Nil())) return text.error();
      return errors::Errorf(kTokenQueryError, text.error());
    }
    AuthToken token;
    if (auto decoded = json::Unmarshal(*text, token); !decoded)
      return errors::Errorf(kTokenParseError, decoded.error());
    tokens_.insert_or_assign(std::string(project), token);
    return token;
  }

  // The request frame.
  using HeadersRef = Headers&;
  using Body = const Data&;
  using Out = Value*;
  // The plain frame methods reduce the reply to success or an error through Checked, while the
  // *Resp variants below return the raw exchange so the caller can read the status and reply
  // itself.
  Result<void> Get(const URL& u, HeadersRef h, Out r) override { return Checked(Exchange(kGet, u, h, nullptr, r)); }
  Result<void> Delete(const URL& u, HeadersRef h, Out r) override {
    return Checked(Exchange(kDelete, u, h, nullptr, r));
  }
  Result<void> Post(const URL& u, HeadersRef h, Body d, Out r) override {
    return Checked(Exchange(kPost, u, h, &d, r));
  }
  Result<void> Put(const URL& u, HeadersRef h, Body d, Out r) override { return Checked(Exchange(kPut, u, h, &d, r)); }
  Result<void> Patch(const URL& u, HeadersRef h, Body d, Out r) override {
    return Checked(Exchange(kPatch, u, h, &d, r));
  }
  ReplyResult GetResp(const URL& u, HeadersRef h, Out r) override { return Exchange(kGet, u, h, nullptr, r); }
  ReplyResult DeleteResp(const URL& u, HeadersRef h, Out r) override { return Exchange(kDelete, u, h, nullptr, r); }
  ReplyResult PostResp(const URL& u, HeadersRef h, Body d, Out r) override { return Exchange(kPost, u, h, &d, r); }
  ReplyResult PutResp(const URL& u, HeadersRef h, Body d, Out r) override { return Exchange(kPut, u, h, &d, r); }
  ReplyResult PatchResp(const URL& u, HeadersRef h, Body d, Out r) override { return Exchange(kPatch, u, h, &d, r); }

  // The resource operations: one line each, applied by Call.
  using Text = std::string_view;
  using Query = const Value&;
  using Archive = bool;
  // clang-format off
  Result<void> FindEventQuery(HeadersRef h, Query q, Out r) override { return Call({"event/event", kGet}, h, q, r); }
  // Here the id fills the path's single "%s", and the reply is decoded into r.
  Result<void> FindEventById(HeadersRef h, Text id, Out r) override { return Call({"event/event/%s", kGet}, h, id, r); }
  Result<void> SaveEvent(HeadersRef h, Body d, Out r) override { return Call({"event/event", kPost}, h, d, r); }
  Result<void> DelEventById(HeadersRef h, Text id, Out r) override { return Call({"event/event/%s", kDelete}, h, id, r); }
  Result<void> UpdateEventById(HeadersRef h, Text id, Body d, Out r) override { return Call({"event/event/%s", kPatch}, h, id, d, r); }
  Result<void> ReplaceEventById(HeadersRef h, Text id, Body d, Out r) override { return Call({"event/event/%s", kPut}, h, id, d, r); }

  Result<void> FindHandlerQuery(HeadersRef h, Query q, Out r) override { return Call({"event/eventHandler", kGet}, h, q, r); }
  Result<void> FindHandlerById(HeadersRef h, Text id, Out r) override { return Call({"event/eventHandler/%s", kGet}, h, id, r); }
  Result<void> SaveHandler(HeadersRef h, Body d, Out r) override { return Call({"event/eventHandler", kPost}, h, d, r); }
  Result<void> DelHandlerById(HeadersRef h, Text id, Out r) override { return Call({"event/eventHandler/%s", kDelete}, h, id, r); }
  Result<void> UpdateHandlerById(HeadersRef h, Text id, Body d, Out r) override { return Call({"event/eventHandler/%s", kPatch}, h, id, d, r); }
  Result<void> ReplaceHandlerById(HeadersRef h, Text id, Body d, Out r) override { return Call({"event/eventHandler/%s", kPut}, h, id, d, r); }

  Result<void> FindModelQuery(HeadersRef h, Query q, Out r) override { return Call({"core/model", kGet}, h, q, r); }
  Result<void> FindModelById(HeadersRef h, Text id, Out r) override { return Call({"core/model/%s", kGet}, h, id, r); }
  Result<void> SaveModel(HeadersRef h, Body d, Out r) override { return Call({"core/model", kPost}, h, d, r); }
  Result<void> DelModelById(HeadersRef h, Text id, Out r) override { return Call({"core/model/%s", kDelete}, h, id, r); }
  Result<void> UpdateModelById(HeadersRef h, Text id, Body d, Out r) override { return Call({"core/model/%s", kPatch}, h, id, d, r); }
  Result<void> ReplaceModelById(HeadersRef h, Text id, Body d, Out r) override { return Call({"core/model/%s", kPut}, h, id, d, r); }

  Result<void> FindNodeQuery(HeadersRef h, Query q, Out r) override { return Call({"core/node", kGet}, h, q, r); }
  // This lookup uses the "_id" path form, whereas the other node operations put the id directly
  // after "core/node/".
  Result<void> FindNodeById(HeadersRef h, Text id, Out r) override { return Call({"core/node/_id/%s", kGet}, h, id, r); }
  Result<void> SaveNode(HeadersRef h, Body d, Out r) override { return Call({"core/node", kPost}, h, d, r); }
  Result<void> DelNodeById(HeadersRef h, Text id, Out r) override { return Call({"core/node/%s", kDelete}, h, id, r); }
  Result<void> UpdateNodeById(HeadersRef h, Text id, Body d, Out r) override { return Call({"core/node/%s", kPatch}, h, id, d, r); }
  Result<void> ReplaceNodeById(HeadersRef h, Text id, Body d, Out r) override { return Call({"core/node/%s", kPut}, h, id, d, r); }

  Result<void> FindSettingQuery(HeadersRef h, Query q, Out r) override { return Call({"core/setting", kGet}, h, q, r); }
  Result<void> FindSettingById(HeadersRef h, Text id, Out r) override { return Call({"core/setting/%s", kGet}, h, id, r); }
  Result<void> SaveSetting(HeadersRef h, Body d, Out r) override { return Call({"core/setting", kPost}, h, d, r); }
  Result<void> DelSettingById(HeadersRef h, Text id, Out r) override { return Call({"core/setting/%s", kDelete}, h, id, r); }
  // These two take no id: the body goes to "core/setting" itself.
  Result<void> UpdateSettingById(HeadersRef h, Body d, Out r) override { return Call({"core/setting", kPatch}, h, d, r); }
  Result<void> ReplaceSettingById(HeadersRef h, Body d, Out r) override { return Call({"core/setting", kPut}, h, d, r); }

  Result<void> FindTableQuery(HeadersRef h, Query q, Out r) override { return Call({"ext/table", kGet}, h, q, r); }
  Result<void> FindTableById(HeadersRef h, Text id, Out r) override { return Call({"ext/table/%s", kGet}, h, id, r); }
  Result<void> SaveTable(HeadersRef h, Body d, Out r) override { return Call({"ext/table", kPost}, h, d, r); }
  Result<void> DelTableById(HeadersRef h, Text id, Out r) override { return Call({"ext/table/%s", kDelete}, h, id, r); }
  Result<void> UpdateTableById(HeadersRef h, Text id, Body d, Out r) override { return Call({"ext/table/%s", kPatch}, h, id, d, r); }
  Result<void> ReplaceTableById(HeadersRef h, Text id, Body d, Out r) override { return Call({"ext/table/%s", kPut}, h, id, d, r); }

  Result<void> FindUserQuery(HeadersRef h, Query q, Out r) override { return Call({"core/user", kGet}, h, q, r); }
  Result<void> FindUserById(HeadersRef h, Text id, Out r) override { return Call({"core/user/%s", kGet}, h, id, r); }
  Result<void> SaveUser(HeadersRef h, Body d, Out r) override { return Call({"core/user", kPost}, h, d, r); }
  Result<void> DelUserById(HeadersRef h, Text id, Out r) override { return Call({"core/user/%s", kDelete}, h, id, r); }
  Result<void> UpdateUserById(HeadersRef h, Text id, Body d, Out r) override { return Call({"core/user/%s", kPatch}, h, id, d, r); }
  Result<void> ReplaceUserById(HeadersRef h, Text id, Body d, Out r) override { return Call({"core/user/%s", kPut}, h, id, d, r); }

  Result<void> FindGatewayQuery(HeadersRef h, Query q, Out r) override { return Call({"gateway/gateway", kGet}, h, q, r); }
  Result<void> FindGatewayById(HeadersRef h, Text id, Out r) override { return Call({"gateway/gateway/%s", kGet}, h, id, r); }
  Result<void> SaveGateway(HeadersRef h, Body d, Out r) override { return Call({"gateway/gateway", kPost}, h, d, r); }
  Result<void> DelGatewayById(HeadersRef h, Text id, Out r) override { return Call({"gateway/gateway/%s", kDelete}, h, id, r); }
  Result<void> UpdateGatewayById(HeadersRef h, Text id, Body d, Out r) override { return Call({"gateway/gateway/%s", kPatch}, h, id, d, r); }
  Result<void> ReplaceGatewayById(HeadersRef h, Text id, Body d, Out r) override { return Call({"gateway/gateway/%s", kPut}, h, id, d, r); }

  Result<void> FindLogQuery(HeadersRef h, Query q, Out r) override { return Call({"core/log", kGet}, h, q, r); }
  Result<void> FindLogById(HeadersRef h, Text id, Out r) override { return Call({"core/log/%s", kGet}, h, id, r); }
  Result<void> SaveLog(HeadersRef h, Body d, Out r) override { return Call({"core/log", kPost}, h, d, r); }
  Result<void> DelLogById(HeadersRef h, Text id, Out r) override { return Call({"core/log/%s", kDelete}, h, id, r); }
  Result<void> UpdateLogById(HeadersRef h, Text id, Body d, Out r) override { return Call({"core/log/%s", kPatch}, h, id, d, r); }
  Result<void> ReplaceLogById(HeadersRef h, Text id, Body d, Out r) override { return Call({"core/log/%s", kPut}, h, id, d, r); }

  Result<void> FindFlowQuery(HeadersRef h, Query q, Out r) override { return Call({"flow/flow", kGet}, h, q, r); }
  Result<void> FindFlowById(HeadersRef h, Text id, Out r) override { return Call({"flow/flow/%s", kGet}, h, id, r); }
  Result<void> SaveFlow(HeadersRef h, Body d, Out r) override { return Call({"flow/flow", kPost}, h, d, r); }
  Result<void> DelFlowById(HeadersRef h, Text id, Out r) override { return Call({"flow/flow/%s", kDelete}, h, id, r); }
  Result<void> UpdateFlowById(HeadersRef h, Text id, Body d, Out r) override { return Call({"flow/flow/%s", kPatch}, h, id, d, r); }
  Result<void> ReplaceFlowById(HeadersRef h, Text id, Body d, Out r) override { return Call({"flow/flow/%s", kPut}, h, id, d, r); }

  Result<void> FindSystemVariableQuery(HeadersRef h, Query q, Out r) override { return Call({"core/systemVariable", kGet}, h, q, r); }
  Result<void> FindSystemVariableById(HeadersRef h, Text id, Out r) override { return Call({"core/systemVariable/%s", kGet}, h, id, r); }
  Result<void> SaveSystemVariable(HeadersRef h, Body d, Out r) override { return Call({"core/systemVariable", kPost}, h, d, r); }
  Result<void> DelSystemVariableById(HeadersRef h, Text id, Out r) override { return Call({"core/systemVariable/%s", kDelete}, h, id, r); }
  Result<void> UpdateSystemVariableById(HeadersRef h, Text id, Body d, Out r) override { return Call({"core/systemVariable/%s", kPatch}, h, id, d, r); }
  Result<void> ReplaceSystemVariableById(HeadersRef h, Text id, Body d, Out r) override { return Call({"core/systemVariable/%s", kPut}, h, id, d, r); }

  Result<void> FindFlowTaskQuery(HeadersRef h, Query q, Out r) override { return Call({"flow/flowTask", kGet}, h, q, r); }
  Result<void> SaveFlowTask(HeadersRef h, Body d, Out r) override { return Call({"flow/flowTask", kPost}, h, d, r); }
  Result<void> DelFlowTaskById(HeadersRef h, Text id, Out r) override { return Call({"flow/flowTask/%s", kDelete}, h, id, r); }
  Result<void> UpdateFlowTaskById(HeadersRef h, Text id, Body d, Out r) override { return Call({"flow/flowTask/%s", kPatch}, h, id, d, r); }
  Result<void> ReplaceFlowTaskById(HeadersRef h, Text id, Body d, Out r) override { return Call({"flow/flowTask/%s", kPut}, h, id, d, r); }

  // The archive flag always becomes the URL parameter "archive" with the value "true" or "false",
  // whatever position it takes in the argument list.
  Result<void> FindWarnQuery(HeadersRef h, Archive a, Query q, Out r) override { return Call({"warning/warning", kGet}, h, a, q, r); }
  Result<void> FindWarnById(HeadersRef h, Text id, Archive a, Out r) override { return Call({"warning/warning/%s", kGet}, h, id, a, r); }
  Result<void> SaveWarn(HeadersRef h, Body d, Archive a, Out r) override { return Call({"warning/warning", kPost}, h, d, a, r); }
  Result<void> DelWarnById(HeadersRef h, Text id, Archive a, Out r) override { return Call({"warning/warning/%s", kDelete}, h, id, a, r); }
  Result<void> UpdateWarnById(HeadersRef h, Text id, Archive a, Body d, Out r) override { return Call({"warning/warning/%s", kPatch}, h, id, a, d, r); }
  Result<void> ReplaceWarnById(HeadersRef h, Text id, Archive a, Body d, Out r) override { return Call({"warning/warning/%s", kPut}, h, id, a, d, r); }

  // The table name fills the first "%s" and, where there is one, the id fills the second.
  Result<void> FindExtQuery(HeadersRef h, Text t, Query q, Out r) override { return Call({"ext/ext/%s", kGet}, h, t, q, r); }
  Result<void> FindExtById(HeadersRef h, Text t, Text id, Out r) override { return Call({"ext/ext/%s/%s", kGet}, h, t, id, r); }
  Result<void> SaveExt(HeadersRef h, Text t, Body d, Out r) override { return Call({"ext/ext/%s", kPost}, h, t, d, r); }
  Result<void> SaveManyExt(HeadersRef h, Text t, Body d, Out r) override { return Call({"ext/ext/%s/many", kPost}, h, t, d, r); }
  Result<void> DelExtById(HeadersRef h, Text t, Text id, Out r) override { return Call({"ext/ext/%s/%s", kDelete}, h, t, id, r); }
  Result<void> UpdateExtById(HeadersRef h, Text t, Text id, Body d, Out r) override { return Call({"ext/ext/%s/%s", kPatch}, h, t, id, d, r); }
  // The query goes into the URL parameter "query" and d becomes the body.
  Result<void> UpdateManyExt(HeadersRef h, Text t, Query q, Body d, Out r) override { return Call({"ext/ext/many/%s", kPatch}, h, t, q, d, r); }
  Result<void> DelManyExt(HeadersRef h, Text t, Query q, Out r) override { return Call({"ext/ext/many/%s", kDelete}, h, t, q, r); }
  Result<void> ReplaceExtById(HeadersRef h, Text t, Text id, Body d, Out r) override { return Call({"ext/ext/%s/%s", kPut}, h, t, id, d, r); }

  Result<void> GetLatest(HeadersRef h, Query q, Out r) override { return Call({"core/data/latest", kGet}, h, q, r); }
  // The query travels as the request body rather than as a URL parameter.
  Result<void> PostLatest(HeadersRef h, Query q, Out r) override { return Call({"core/data/latest", kPost, kQueryInBody}, h, q, r); }
  Result<void> GetQuery(HeadersRef h, Query q, Out r) override { return Call({"core/data/query", kGet}, h, q, r); }
  Result<void> PostQuery(HeadersRef h, Query q, Out r) override { return Call({"core/data/query", kPost, kQueryInBody}, h, q, r); }
  Result<void> FindTagsById(HeadersRef h, Text id, Out r) override { return Call({"core/node/tag/%s", kGet}, h, id, r); }
  Result<void> FindDepartmentById(HeadersRef h, Text id, Out r) override { return Call({"core/department/%s", kGet}, h, id, r); }
  Result<void> FindGatewayByType(HeadersRef h, Text type, Out r) override { return Call({"gateway/gateway/type/%s", kGet}, h, type, r); }
  Result<void> ChangeCommand(HeadersRef h, Text id, Body d, Out r) override { return Call({"driver/driver/%s/command", kPost}, h, id, d, r); }
  // clang-format on

  // The operations with request code of their own.

  Result<void> DelExtAll(HeadersRef h, const Value& tableName, Out r) override {
    // Text is used as the path segment as it stands; any other value is first encoded as JSON, so
    // the number 5 becomes the segment "5". An encoding failure returns before the header map is
    // touched.
    const std::string* text = tableName.GetString();
    if (text != nullptr) return Call({"ext/ext/%s", kDelete}, h, std::string_view(*text), r);
    auto encoded = json::Marshal(tableName);
    if (!encoded) return encoded.error();
    return Call({"ext/ext/%s", kDelete}, h, std::string_view(*encoded), r);
  }

  // Unlike Exchange, this call replaces the caller's default headers instead of keeping them. Only
  // 200 counts as success, and the reply body comes back as raw text without decoding.
  Result<std::string> DriverConfig(HeadersRef h, Text driverId, Text serviceId) override {
    auto authorized = Authorize(h, /*replace_defaults=*/true);
    if (!authorized) return authorized.error();
    URL url = MakeURL("driver/driver/%s/%s/config", {driverId, serviceId}, {});
    auto exchanged = transport_.Do(kGet, url.String(), h, nullptr, nullptr, timeout_);
    if (exchanged.error) return *exchanged.error;
    Response& reply = *exchanged.reply;
    if (reply.StatusCode == 200) return std::move(reply.Body);
    return errors::Errorf(kDriverStatusError, reply.StatusCode, strings::TrimSpace(reply.Body));
  }

  // This call bypasses Authorize: it uses the token of kBaseTokenProject and the caller's timeout.
  // If Redis holds no such token, it returns 200 with no error and sends nothing. Other outcomes
  // are 400 for an encoding or token failure, 500 for a transport failure, and otherwise the
  // reply's own status.
  StatusResult FindProjectQuery(HeadersRef h, Duration timeout, Query query, Out r) override {
    auto text = json::Marshal(query);
    if (!text) return {400, text.error()};
    URL url = MakeURL("spm/project", {}, {{"query", *text}});
    auto token = FindToken(kBaseTokenProject);
    if (!token) {
      if (token.error().Is(redisdb::Nil())) return {200};
      return {400, token.error()};
    }
    SetAuthorization(h, *token);  // no project header, no default headers
    auto exchanged = transport_.Do(kGet, url.String(), h, nullptr, r, timeout);
    if (exchanged.error) return {500, *exchanged.error};
    if (exchanged.reply->StatusCode == 200) return {200};
    return {exchanged.reply->StatusCode, StatusError(*exchanged.reply)};
  }

  // Both an authorization failure and a transport failure come back as 400; a status from 200 to
  // 204 is returned without an error.
  StatusResult FindFlowTaskById(HeadersRef h, Text id, Out r) override {
    auto exchanged = Exchange(kGet, MakeURL("flow/flowTask/%s", {id}, {}), h, nullptr, r);
    if (exchanged.error) return {400, *exchanged.error};
    int status = exchanged.reply->StatusCode;
    if (IsSuccess(status)) return {status};
    return {status, StatusError(*exchanged.reply)};
  }

 private:
  // The URL of a path template: each "%s" takes the next argument, escaped as one path segment.
  URL MakeURL(std::string_view path, const std::vector<std::string_view>& args,
              const std::map<std::string, std::string>& params) const {
    URL url;
    url.Scheme = cfg_.Schema;
    url.Host = cfg_.Host.empty() ? std::string(Endpoint(path)) : cfg_.Host;
    size_t next = 0;
    for (size_t i = 0; i < path.size(); ++i) {
      if (path.substr(i, 2) == "%s" && next < args.size()) {
        url.Path += args[next];
        url.RawPath += EscapePathSegment(args[next++]);
        ++i;
      } else {
        url.Path += path[i];
        url.RawPath += EscapePath(path.substr(i, 1));
      }
    }
    url.RawQuery = EncodeQuery(params);
    return url;
  }

  template <class... T>
  Result<void> Call(const Op& op, Headers& h, const T&... args) {
    // The fold adds the arguments from left to right, which fixes the order in which text
    // arguments fill the path.
    Args a;
    (Add(a, args), ...);
    return Run(op, h, a);
  }

  Result<void> Run(const Op& op, Headers& h, const Args& a) {
    std::map<std::string, std::string> params;
    std::optional<Data> query_body;
    // A query sent in the body takes the place of any data argument.
    if (a.query != nullptr && op.query_in_body) {
      query_body.emplace(*a.query);
    } else if (a.query != nullptr) {
      // Before the token lookup: a query that cannot be encoded leaves the header map untouched.
      auto text = json::Marshal(*a.query);
      if (!text) return text.error();
      params.emplace("query", std::move(*text));
    }
    // Left out entirely when the operation takes no archive flag.
    if (a.archive) params.emplace("archive", *a.archive ? "true" : "false");
    URL url = MakeURL(op.path, a.path, params);
    return Checked(Exchange(op.method, url, h, query_body ? &*query_body : a.data, a.result));
  }

  // Frame steps before the exchange: the project (written as "default" when absent), its token,
  // the default headers (added where absent, or replacing the caller's) and "Authorization".
  Result<void> Authorize(Headers& h, bool replace_defaults) {
    // try_emplace keeps a project the caller already set. The caller's map is changed in place: if
    // the token lookup fails, it holds only the added project entry.
    auto project = h.try_emplace(std::string(kProjectHeader), kDefaultProject).first;
    auto token = FindToken(project->second);
    if (!token) return token.error();
    for (const auto& [name, value] : defaults_) {
      if (replace_defaults) {
        // DriverConfig mode overwrites the caller's Content-Type and Request-Type values.
        h.insert_or_assign(name, value);
      } else {
        h.try_emplace(name, value);
      }
    }
    SetAuthorization(h, *token);
    return {};
  }

  static void SetAuthorization(Headers& h, const AuthToken& token) {
    // The value is formatted as the token type, a space, then the access token.
    h.insert_or_assign(std::string(kAuthorization), Sprintf(kAuthorizationFormat, token.TokenType, token.AccessToken));
  }

  // Every frame and resource call passes through here, so each one gets a token and the configured
  // timeout.
  ReplyResult Exchange(std::string_view method, const URL& url, Headers& h, const Data* data, Value* result) {
    auto authorized = Authorize(h, /*replace_defaults=*/false);
    if (!authorized) return authorized.error();
    return transport_.Do(method, url.String(), h, data, result, timeout_);
  }

  // A transport error comes first; a reply outside 200 to 204 becomes an error built from its
  // trimmed body.
  static Result<void> Checked(ReplyResult exchanged) {
    if (exchanged.error) return *exchanged.error;
    if (IsSuccess(exchanged.reply->StatusCode)) return {};
    return StatusError(*exchanged.reply);
  }

  const std::shared_ptr<redisdb::Client> redis_;
  const Config cfg_;
  const std::chrono::seconds timeout_;
  // A reference: the client does not own the clock.
  const clock::Clock& clock_;
  // Never changed after construction, so read without the lock.
  const Headers defaults_{{"Content-Type", "application/json"}, {"Request-Type", "service"}};
  const Transport transport_;

  // Guards tokens_ only; it is held for a whole FindToken call, including the Redis read.
  sync::Mutex mu_;
  std::map<std::string, AuthToken, std::less<>> tokens_ DRAVIK_GUARDED_BY(mu_);  // entries are never removed
};

}  // namespace

// A zero timeout becomes 60 seconds and an empty scheme becomes "http"; any other value, including
// a negative timeout, is kept.
Config FillDefaults(Config cfg) {
  if (cfg.Schema.empty()) cfg.Schema = kDefaultSchema;
  if (cfg.Timeout == 0) cfg.Timeout = kDefaultTimeoutSeconds;
  return cfg;
}

// The Redis client is shared with the caller and is used for every token lookup.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> redis, Config cfg, const Options& options) {
  return std::make_shared<ClientImpl>(std::move(redis), std::move(cfg), options);
}

}  // namespace dravik::service::api
