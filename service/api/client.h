// api::Client, the platform's HTTP client (token cache, request frame, resource operations), and NewClient.
// The process owns one Client; each caller owns the header map it passes in, which every call writes.
// One Client serves all threads at once; one header map must not be used by two calls at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "service/api/url.h"
#include "service/errors/errors.h"
#include "service/init/redisdb/client.h"
#include "service/util/clock/clock.h"
#include "service/util/json/json.h"

namespace dravik::service::api {

// The `API` section of the program's configuration.
struct Config {
  std::string Schema;   // URL scheme of every request; "http" when empty
  std::string Host;     // one host (and port) for every service; each service's own endpoint when empty
  int64_t Timeout = 0;  // time-out of one whole exchange, in seconds; 60 when 0

  static constexpr auto Fields() {
    return std::make_tuple(json::F("Schema", &Config::Schema), json::F("Host", &Config::Host),
                           json::F("Timeout", &Config::Timeout));
  }
};

// `cfg` with the defaults of the empty fields filled in, as NewClient uses it.
Config FillDefaults(Config cfg);

// The access token of one project, kept as JSON in the Redis hash "authToken".
struct AuthToken {
  std::string TokenType;  // scheme word of the "Authorization" header
  int64_t ExpiresAt = 0;  // Unix time, seconds
  std::string AccessToken;

  static constexpr auto Fields() {
    return std::make_tuple(json::F("tokenType", &AuthToken::TokenType), json::F("expiresAt", &AuthToken::ExpiresAt),
                           json::F("accessToken", &AuthToken::AccessToken));
  }
};

// Header name to value; names are sent in canonical form ("x-request-project" as
// "X-Request-Project"), the map itself keeps the caller's spelling.
using Headers = std::map<std::string, std::string>;

// Names the project of a request; "default" is written into the map when absent.
inline constexpr std::string_view kProjectHeader = "x-request-project";
inline constexpr std::string_view kDefaultProject = "default";
// The token FindProjectQuery uses instead of a project's.
inline constexpr std::string_view kBaseTokenProject = "baseToken";

// A request body. Text and bytes (any std::string) are sent unchanged. A Value is sent as its
// kind asks: an object, an array or a time as its JSON text (object keys sorted); a string
// unchanged; null as no body; any other kind (bool, number, object id) fails the request before
// anything is sent, as does a Value that cannot be encoded.
class Data {
 public:
  Data() = default;  // no body
  // Implicit on purpose: a body is written as the value it is.
  Data(std::string bytes) : v_(std::move(bytes)) {}
  Data(const char* text) : v_(std::string(text)) {}
  Data(Value value) : v_(std::move(value)) {}
  Data(json::Object object) : v_(Value(std::move(object))) {}
  Data(json::Array array) : v_(Value(std::move(array))) {}

  // The bytes to send, nothing for no body, or why the body cannot be sent.
  Result<std::optional<std::string>> Encode() const;

 private:
  std::variant<std::monostate, std::string, Value> v_;
};

// A reply as it came: the status, the headers (canonical names) and the body bytes.
struct Response {
  int StatusCode = 0;
  std::map<std::string, std::vector<std::string>> Header;
  std::string Body;

  // The first value of a header, "" when absent; `name` in canonical form.
  std::string Get(std::string_view name) const;
};

// What a reply-returning request gives: the reply when one came (even when decoding its
// body failed) and the error (token, body, transport or decoding failure).
struct [[nodiscard]] ReplyResult {
  std::optional<Response> reply;
  std::optional<Error> error;

  ReplyResult(Response r, std::optional<Error> e = std::nullopt) : reply(std::move(r)), error(std::move(e)) {}
  ReplyResult(Error e) : error(std::move(e)) {}  // implicit on purpose
};

// An HTTP status code together with the error of a request (none on success).
struct [[nodiscard]] StatusResult {
  int status = 0;
  std::optional<Error> error;

  StatusResult(int s, std::optional<Error> e = std::nullopt) : status(s), error(std::move(e)) {}
  StatusResult(Error e) : error(std::move(e)) {}  // no status: the operation is not implemented
};

struct Options {
  // The token cache reads its wall time as Unix seconds. Not owned: it must outlive the client.
  std::reference_wrapper<const clock::Clock> clock = clock::RealClock();
  // Rules "HOST:PORT:CONNECT-HOST:CONNECT-PORT" (as curl's --connect-to): a request addressed
  // to HOST:PORT connects to the other address and keeps its URL and Host header. None by default.
  std::vector<std::string> connect_to;
};

// The platform API client. Arguments: `headers` the caller's header map; `id`, `tableName`,
// `typeName`, `driverId`, `serviceId` path arguments, each escaped as one path segment (so "/"
// becomes %2F and "t 1" becomes t%201); `query` sent as its JSON text in the URL parameter
// "query" (in the body for PostLatest and PostQuery); `data` the body; `archive` the URL
// parameter "archive" ("true" or "false"); `result` receives a successful JSON reply (null: no
// decoding; typed callers decode it further with json::DecodeFrom).
//
// A pure interface: the client of NewClient implements every operation, and a test double that
// needs only a few derives from api::testing::UnimplementedClient (tests/mocks/api).
class Client {
 public:
  virtual ~Client() = default;

  using Duration = std::chrono::nanoseconds;

  // The operations in the order of their names.
  virtual Result<void> ChangeCommand(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  virtual Result<void> DelEventById(Headers& headers, std::string_view id, Value* result) = 0;
  // A text `tableName` is written unchanged (then escaped), any other value as its JSON text.
  virtual Result<void> DelExtAll(Headers& headers, const Value& tableName, Value* result) = 0;
  virtual Result<void> DelExtById(Headers& headers, std::string_view tableName, std::string_view id, Value* result) = 0;
  virtual Result<void> DelFlowById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> DelFlowTaskById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> DelGatewayById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> DelHandlerById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> DelLogById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> DelManyExt(Headers& headers, std::string_view tableName, const Value& query, Value* result) = 0;
  virtual Result<void> DelModelById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> DelNodeById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> DelSettingById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> DelSystemVariableById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> DelTableById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> DelUserById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> DelWarnById(Headers& headers, std::string_view id, bool archive, Value* result) = 0;
  // Frame: DELETE `url`; status 200 to 204 is success, another fails with the trimmed body.
  virtual Result<void> Delete(const URL& url, Headers& headers, Value* result) = 0;
  // Frame: DELETE `url`; the reply whatever its status.
  virtual ReplyResult DeleteResp(const URL& url, Headers& headers, Value* result) = 0;
  // The driver's configuration document as raw bytes (status 200 only).
  virtual Result<std::string> DriverConfig(Headers& headers, std::string_view driverId, std::string_view serviceId) = 0;
  virtual Result<void> FindDepartmentById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> FindEventById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> FindEventQuery(Headers& headers, const Value& query, Value* result) = 0;
  virtual Result<void> FindExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                   Value* result) = 0;
  virtual Result<void> FindExtQuery(Headers& headers, std::string_view tableName, const Value& query,
                                    Value* result) = 0;
  virtual Result<void> FindFlowById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> FindFlowQuery(Headers& headers, const Value& query, Value* result) = 0;
  // The status with the error: 200 to 204 without one; 400 for a token or transport failure.
  virtual StatusResult FindFlowTaskById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> FindFlowTaskQuery(Headers& headers, const Value& query, Value* result) = 0;
  virtual Result<void> FindGatewayById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> FindGatewayByType(Headers& headers, std::string_view typeName, Value* result) = 0;
  virtual Result<void> FindGatewayQuery(Headers& headers, const Value& query, Value* result) = 0;
  virtual Result<void> FindHandlerById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> FindHandlerQuery(Headers& headers, const Value& query, Value* result) = 0;
  virtual Result<void> FindLogById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> FindLogQuery(Headers& headers, const Value& query, Value* result) = 0;
  virtual Result<void> FindModelById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> FindModelQuery(Headers& headers, const Value& query, Value* result) = 0;
  virtual Result<void> FindNodeById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> FindNodeQuery(Headers& headers, const Value& query, Value* result) = 0;
  // With the token "baseToken" and `timeout` for the exchange (0: none); only "Authorization" is
  // added to the headers. (200, none) also when Redis holds no "baseToken": nothing is sent then.
  // 400 for an encoding or token failure, 500 for a transport failure, else the reply's status.
  virtual StatusResult FindProjectQuery(Headers& headers, Duration timeout, const Value& query, Value* result) = 0;
  virtual Result<void> FindSettingById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> FindSettingQuery(Headers& headers, const Value& query, Value* result) = 0;
  virtual Result<void> FindSystemVariableById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> FindSystemVariableQuery(Headers& headers, const Value& query, Value* result) = 0;
  virtual Result<void> FindTableById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> FindTableQuery(Headers& headers, const Value& query, Value* result) = 0;
  virtual Result<void> FindTagsById(Headers& headers, std::string_view id, Value* result) = 0;
  // The project's token: from memory while it has at least 5 seconds left, else from Redis.
  // A missing token fails with the nil reply's error itself (err.Is(redisdb::Nil())).
  virtual Result<AuthToken> FindToken(std::string_view project) = 0;
  virtual Result<void> FindUserById(Headers& headers, std::string_view id, Value* result) = 0;
  virtual Result<void> FindUserQuery(Headers& headers, const Value& query, Value* result) = 0;
  virtual Result<void> FindWarnById(Headers& headers, std::string_view id, bool archive, Value* result) = 0;
  virtual Result<void> FindWarnQuery(Headers& headers, bool archive, const Value& query, Value* result) = 0;
  // Frame: GET `url`.
  virtual Result<void> Get(const URL& url, Headers& headers, Value* result) = 0;
  virtual Result<void> GetLatest(Headers& headers, const Value& query, Value* result) = 0;
  virtual Result<void> GetQuery(Headers& headers, const Value& query, Value* result) = 0;
  virtual ReplyResult GetResp(const URL& url, Headers& headers, Value* result) = 0;
  // Frame: PATCH `url` with the body `data`.
  virtual Result<void> Patch(const URL& url, Headers& headers, const Data& data, Value* result) = 0;
  virtual ReplyResult PatchResp(const URL& url, Headers& headers, const Data& data, Value* result) = 0;
  // Frame: POST `url` with the body `data`.
  virtual Result<void> Post(const URL& url, Headers& headers, const Data& data, Value* result) = 0;
  virtual Result<void> PostLatest(Headers& headers, const Value& query, Value* result) = 0;
  virtual Result<void> PostQuery(Headers& headers, const Value& query, Value* result) = 0;
  virtual ReplyResult PostResp(const URL& url, Headers& headers, const Data& data, Value* result) = 0;
  // Frame: PUT `url` with the body `data`.
  virtual Result<void> Put(const URL& url, Headers& headers, const Data& data, Value* result) = 0;
  virtual ReplyResult PutResp(const URL& url, Headers& headers, const Data& data, Value* result) = 0;
  virtual Result<void> ReplaceEventById(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  virtual Result<void> ReplaceExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                      const Data& data, Value* result) = 0;
  virtual Result<void> ReplaceFlowById(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  virtual Result<void> ReplaceFlowTaskById(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  virtual Result<void> ReplaceGatewayById(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  virtual Result<void> ReplaceHandlerById(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  virtual Result<void> ReplaceLogById(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  virtual Result<void> ReplaceModelById(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  virtual Result<void> ReplaceNodeById(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  // Takes no id: always "core/setting".
  virtual Result<void> ReplaceSettingById(Headers& headers, const Data& data, Value* result) = 0;
  virtual Result<void> ReplaceSystemVariableById(Headers& headers, std::string_view id, const Data& data,
                                                 Value* result) = 0;
  virtual Result<void> ReplaceTableById(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  virtual Result<void> ReplaceUserById(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  virtual Result<void> ReplaceWarnById(Headers& headers, std::string_view id, bool archive, const Data& data,
                                       Value* result) = 0;
  virtual Result<void> SaveEvent(Headers& headers, const Data& data, Value* result) = 0;
  virtual Result<void> SaveExt(Headers& headers, std::string_view tableName, const Data& data, Value* result) = 0;
  virtual Result<void> SaveFlow(Headers& headers, const Data& data, Value* result) = 0;
  virtual Result<void> SaveFlowTask(Headers& headers, const Data& data, Value* result) = 0;
  virtual Result<void> SaveGateway(Headers& headers, const Data& data, Value* result) = 0;
  virtual Result<void> SaveHandler(Headers& headers, const Data& data, Value* result) = 0;
  virtual Result<void> SaveLog(Headers& headers, const Data& data, Value* result) = 0;
  virtual Result<void> SaveManyExt(Headers& headers, std::string_view tableName, const Data& data, Value* result) = 0;
  virtual Result<void> SaveModel(Headers& headers, const Data& data, Value* result) = 0;
  virtual Result<void> SaveNode(Headers& headers, const Data& data, Value* result) = 0;
  virtual Result<void> SaveSetting(Headers& headers, const Data& data, Value* result) = 0;
  virtual Result<void> SaveSystemVariable(Headers& headers, const Data& data, Value* result) = 0;
  virtual Result<void> SaveTable(Headers& headers, const Data& data, Value* result) = 0;
  virtual Result<void> SaveUser(Headers& headers, const Data& data, Value* result) = 0;
  virtual Result<void> SaveWarn(Headers& headers, const Data& data, bool archive, Value* result) = 0;
  virtual Result<void> UpdateEventById(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  virtual Result<void> UpdateExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                     const Data& data, Value* result) = 0;
  virtual Result<void> UpdateFlowById(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  virtual Result<void> UpdateFlowTaskById(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  virtual Result<void> UpdateGatewayById(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  virtual Result<void> UpdateHandlerById(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  virtual Result<void> UpdateLogById(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  virtual Result<void> UpdateManyExt(Headers& headers, std::string_view tableName, const Value& query, const Data& data,
                                     Value* result) = 0;
  virtual Result<void> UpdateModelById(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  virtual Result<void> UpdateNodeById(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  // Takes no id: always "core/setting".
  virtual Result<void> UpdateSettingById(Headers& headers, const Data& data, Value* result) = 0;
  virtual Result<void> UpdateSystemVariableById(Headers& headers, std::string_view id, const Data& data,
                                                Value* result) = 0;
  virtual Result<void> UpdateTableById(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  virtual Result<void> UpdateUserById(Headers& headers, std::string_view id, const Data& data, Value* result) = 0;
  virtual Result<void> UpdateWarnById(Headers& headers, std::string_view id, bool archive, const Data& data,
                                      Value* result) = 0;

 protected:
  Client() = default;
};

// The production client: tokens from the Redis hash "authToken" through `redis`, requests over
// HTTP with the settings of `cfg` (defaults filled in as FillDefaults does).
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> redis, Config cfg, const Options& options = {});

}  // namespace dravik::service::api
