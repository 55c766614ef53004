/*
 * Checks the API client end to end against a loopback HTTP server that records every request it
 * receives. The fixture builds each client from a fake Redis token store, a fake clock and a
 * config that points at that server. Each test then calls operations and compares three things:
 * what the server received, what the caller's header map holds afterwards, and what landed in the
 * result. FakeRedis counts reads per project, so tests can see when a token came from the client's
 * cache and when it was read again. The proxy subclass adds a trusted certificate and proxy
 * environment variables, which route requests through a CONNECT tunnel or a forwarding proxy.
 */
#include "service/api/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/mocks/clock/clock_testing.h"
#include "tests/mocks/env/env_testing.h"
#include "tests/mocks/http/connect_proxy.h"
#include "tests/mocks/http/raw_server.h"

namespace dravik::service::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Start time of every fake clock here. Token expiries are written as kNow plus an offset, so the
// distance to the expiry margin is an exact number of seconds.
constexpr int64_t kNow = 1'700'000'000;

// The wall instant `seconds` after 1970-01-01 UTC.
std::chrono::system_clock::time_point Unix(int64_t seconds) {
  // The seconds duration converts implicitly to the clock's finer duration, so the instant is
  // exact.
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// One request as the server received it; header names exactly as sent.
struct Seen {
  // Upper case as sent on the wire, e.g. "GET", which OpCase::method is compared with.
  std::string method;
  // Compared whole with the expected target, so the order of query parameters and every escape
  // must match exactly.
  std::string target;  // path and query, still escaped
  // Empty when the request had no body, which is the expected value for the GET and DELETE cases.
  std::string body;
  // The client-side port of the TCP connection. Two requests with the same value travelled over
  // one connection.
  int remote_port = 0;
  // A vector rather than a map, so spelling and repeats survive and the case of a name can be
  // checked.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the header spelled exactly `name`, nothing when absent.
  std::optional<std::string> Header(std::string_view name) const {
    // Case-sensitive linear scan that returns the first match. Header("x-request-project")
    // therefore misses a header that arrived as "X-Request-Project".
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
};

// An HTTP server on 127.0.0.1 (ephemeral port) that records every request and answers with
// the current responder (by default 200 {"ok":true} as JSON).
class TestServer {
 public:
  using Responder = std::function<void(const httplib::Request&, httplib::Response&)>;

  // The order matters: handlers are registered before the bind, and the listener thread starts
  // after it. The constructor then polls until the server runs, so a test's first request cannot
  // arrive before the listener.
  TestServer() {
    // Runs on the server's threads. It records the request and copies the responder under the
    // lock, then calls the copy outside the lock. A responder that sleeps therefore never blocks
    // Respond or the recording of concurrent requests.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      // Aggregate initialisation follows the field order of Seen; headers start empty and are
      // filled next.
      Seen seen{req.method, req.target, req.body, req.remote_port, {}};
      for (const auto& [k, v] : req.headers) seen.headers.emplace_back(k, v);
      Responder respond;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(seen));
        // A copy, not a reference, so a Respond call made while this request is served cannot
        // destroy the function being run.
        respond = responder_;
      }
      respond(req, res);
    };
    // The pattern ".*" matches every path, so any target the client builds reaches the handler
    // instead of a 404 from the router.
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Patch(".*", handler);
    server_.Delete(".*", handler);
    // Idle keep-alive connections are closed after 2 seconds. ConnectionsAreReused depends on its
    // second request arriving within that time.
    server_.set_keep_alive_timeout(2);
    server_.set_tcp_nodelay(true);  // no 40 ms wait for the delayed ACK between header and body writes
    // The kernel picks the port; Host() and port() report it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop() is called, so it gets its own thread.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() must come before join(), because the listener thread only returns once the server is
  // stopped.
  ~TestServer() {
    server_.stop();
    thread_.join();
  }

  // Used both as Config::Host and as the value the Host header is expected to carry.
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Takes effect for requests whose handler copies the responder after this call; a request
  // already in progress keeps the old one.
  void Respond(Responder r) {
    std::lock_guard lock(mu_);
    responder_ = std::move(r);
  }
  // With an empty content_type no body is set at all and `body` is ignored. The 204 and "404
  // empty" cases use this to send an empty reply.
  void Respond(int status, const std::string& body, const std::string& content_type) {
    // Captures by value, so the status and strings outlive the caller's arguments.
    Respond([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!content_type.empty()) res.set_content(body, content_type.c_str());
    });
  }
  // Returns a copy, so a test can inspect it while the server thread keeps appending.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // An empty Seen when nothing arrived, so a test that expected a request fails on a comparison
  // instead of reading past the end.
  Seen Last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  // Lets a loop of cases check exactly the requests of one case.
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  // Default reply: the JSON that EveryOperationSendsItsRequest expects to find decoded in each
  // result.
  static void Ok(const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Every test starts with this responder until it calls Respond.
  Responder responder_ = Ok;
};

// The Redis hash "authToken" in memory; counts the reads of each field.
class FakeRedis : public redisdb::Client {
 public:
  // Stores the raw text, so tests can also plant malformed or wrongly typed JSON for the client to
  // fail on.
  void SetToken(const std::string& project, const std::string& json) {
    std::lock_guard lock(mu_);
    fields_.insert_or_assign(project, json);
  }
  // Builds the same field order that json::Marshal gives AuthToken in ConfigDefaults. Nothing is
  // escaped, so type and token must not contain quotes or backslashes.
  void SetToken(const std::string& project, const std::string& type, int64_t expires_at, const std::string& token) {
    SetToken(project, R"({"tokenType":")" + type + R"(","expiresAt":)" + std::to_string(expires_at) +
                          R"(,"accessToken":")" + token + R"("})");
  }
  // Replaces any stored token; the next HGet of this field returns the error itself.
  void Fail(const std::string& project, Error e) {
    std::lock_guard lock(mu_);
    fields_.insert_or_assign(project, std::move(e));
  }
  // operator[] gives 0 for a project never read, so counting reads needs no prior setup.
  int Reads(const std::string& project) {
    std::lock_guard lock(mu_);
    return reads_[project];
  }
  // Reads of every field added together, including misses; a result of 0 shows the client never
  // touched Redis.
  int TotalReads() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [k, v] : reads_) n += v;
    return n;
  }

  // The read is counted before anything else, so misses, wrong keys and errors all count. This is
  // what lets TokenErrors see that a missing token is read again.
  Result<std::string> HGet(const Context&, std::string_view key, std::string_view field) override {
    std::lock_guard lock(mu_);
    ++reads_[std::string(field)];
    // Only the hash named "authToken" holds anything; any other key behaves as absent.
    if (key != "authToken") return redisdb::Nil();
    auto it = fields_.find(std::string(field));
    if (it == fields_.end()) return redisdb::Nil();
    // A planted error is returned instead of a value.
    if (const auto* e = std::get_if<Error>(&it->second)) return *e;
    return std::get<std::string>(it->second);
  }

  // The client is expected to call only HGet; each other call returns an error whose text says so.
  Result<int64_t> Del(const Context&, const std::vector<std::string>&) override { return Unused(); }
  Result<int64_t> Exists(const Context&, const std::vector<std::string>&) override { return Unused(); }
  Result<std::string> Get(const Context&, std::string_view) override { return Unused(); }
  Result<int64_t> HDel(const Context&, std::string_view, const std::vector<std::string>&) override { return Unused(); }
  Result<std::map<std::string, std::string>> HGetAll(const Context&, std::string_view) override { return Unused(); }
  Result<std::vector<std::optional<std::string>>> HMGet(const Context&, std::string_view,
                                                        const std::vector<std::string>&) override {
    return Unused();
  }
  Result<bool> HMSet(const Context&, std::string_view, const redisdb::FieldValues&) override { return Unused(); }
  Result<int64_t> HSet(const Context&, std::string_view, const redisdb::FieldValues&) override { return Unused(); }
  Result<bool> HSetNX(const Context&, std::string_view, std::string_view, const redisdb::Arg&) override {
    return Unused();
  }
  // Both pipeline factories return no object, so code that used them here would dereference null.
  std::unique_ptr<redisdb::Pipeliner> Pipeline() override { return nullptr; }
  Result<std::string> Set(const Context&, std::string_view, const redisdb::Arg&, std::chrono::nanoseconds) override {
    return Unused();
  }
  Result<bool> SetNX(const Context&, std::string_view, const redisdb::Arg&, std::chrono::nanoseconds) override {
    return Unused();
  }
  std::unique_ptr<redisdb::Pipeliner> TxPipeline() override { return nullptr; }

 private:
  // One error shared by every method the client is not expected to call.
  static Error Unused() { return errors::Plain("not used by the API client"); }

  std::mutex mu_;
  // Per field, either the stored JSON text or the error HGet should return.
  std::map<std::string, std::variant<std::string, Error>> fields_;
  // Keyed by field, that is by project name, whatever key was asked for.
  std::map<std::string, int> reads_;
};

// A port of 127.0.0.1 on which nothing listens: bound once, then released.
int ClosedPort() {
  // addr is zero-initialised, so sin_port is 0 and bind lets the kernel pick a free port.
  // getsockname then reads that port back. The socket is closed without ever listening, so later
  // connections to the port are refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Marks the test failed but still returns, so the caller continues with whatever port addr
    // holds.
    ADD_FAILURE() << "cannot find a free port";
  }
  ::close(fd);
  // sin_port is in network byte order; ntohs turns it into the port number.
  return ntohs(addr.sin_port);
}

// The path is given without a leading slash, e.g. "core/x". The table's targets show the client
// sending it as "/core/x".
URL Url(const std::string& host, std::string path) {
  URL url;
  url.Scheme = "http";
  url.Host = host;
  url.Path = std::move(path);
  return url;
}

// Each test gets a fresh server, fake Redis, clock and config, so read counts and recorded
// requests start at zero.
class ApiClientTest : public ::testing::Test {
 protected:
  // The default project's token expires an hour after kNow, far outside the expiry margin. One
  // Redis read can therefore serve every call in a test.
  ApiClientTest() {
    redis_->SetToken("default", "Bearer", kNow + 3600, "tok-default");
    cfg_.Host = server_.Host();
  }

  // Uses cfg_ as the test has changed it, for example with Host cleared.
  std::shared_ptr<Client> Make() { return Make(cfg_); }
  // connect_to holds rules of the form "name:port:ip:port". Each rule makes a connection to the
  // first endpoint go to the second address. The client reads time from this fixture's clock_;
  // TokenRefreshedWhenTheClockPassesTheMargin moves clock_ after Make and expects the client to
  // see the change.
  std::shared_ptr<Client> Make(Config cfg, std::vector<std::string> connect_to = {}) {
    Options options;
    options.clock = clock_;
    options.connect_to = std::move(connect_to);
    return NewClient(redis_, std::move(cfg), options);
  }
  // Every service endpoint connected to the test server.
  std::vector<std::string> AllEndpointsToServer() const {
    std::vector<std::string> rules;
    for (const char* service : {"core", "ext", "event", "warning", "driver", "gateway", "flow", "spm"})
      rules.push_back(std::string(service) + ":9000:127.0.0.1:" + std::to_string(server_.port()));
    return rules;
  }
  // A URL that reaches the test server directly, without routing by service.
  URL ServerUrl(std::string path) const { return Url(server_.Host(), std::move(path)); }

  // Declared first, so it is built before the constructor body reads its Host and destroyed last,
  // after any client made in the test.
  TestServer server_;
  std::shared_ptr<FakeRedis> redis_ = std::make_shared<FakeRedis>();
  // Starts at kNow; tests move it with Set to cross the token margin.
  clock::FakeClock clock_{Unix(kNow)};
  // Host is set in the constructor; the other fields keep their defaults until a test changes
  // them.
  Config cfg_;
};

// ---------------------------------------------------------------------------
// The operations: method, path, query, body and service of each one.

const Value kQuery = json::Object{{"limit", 1}};
// The query parameter the client is expected to send for kQuery in every query-taking GET, PATCH
// and DELETE.
constexpr std::string_view kQueryParam = "query=%7B%22limit%22%3A1%7D";
constexpr std::string_view kQueryJSON = R"({"limit":1})";
// Declared with "name" before "a". The expected wire form below starts with "a", so the client is
// expected to emit object keys in sorted order.
const Data kData = json::Object{{"name", "n"}, {"a", 1}};
constexpr std::string_view kDataJSON = R"({"a":1,"name":"n"})";

// One row of the operation table: how to call the operation and exactly what the server must
// receive.
struct OpCase {
  std::string name;
  // Wraps one client method in a common signature: caller headers in and out, result written
  // through the pointer.
  std::function<Result<void>(Client&, Headers&, Value*)> call;
  // Expected method as it reaches the server.
  std::string method;
  // Expected target, with any query string attached.
  std::string target;
  std::string endpoint;  // the service's endpoint (Host header) when Config::Host is empty
  // Expected body: kDataJSON for writes, kQueryJSON for the POST forms of data queries, empty
  // otherwise.
  std::string body;
};

// Appends the query parameter, e.g. Q("/core/log") gives "/core/log?" followed by kQueryParam.
std::string Q(const std::string& path) { return path + "?" + std::string(kQueryParam); }

// Rules the table pins down. FindNodeById alone uses "/core/node/_id/<id>"; the other node
// operations use "/core/node/<id>". The Setting replace and update take no id and hit
// "/core/setting". GetLatest and GetQuery send kQuery as a URL parameter, while PostLatest and
// PostQuery send it as a JSON body. The archive flag becomes "archive=true" or "archive=false" and
// comes before "query". A numeric worksheet name, Value(7), becomes the segment "7".
std::vector<OpCase> OperationCases() {
  using C = Client;
  using H = Headers;
  using R = Value*;
  // Copies of the expected bodies, used as the body column of the table.
  const std::string d(kDataJSON), q(kQueryJSON);
  // clang-format off
  return {
    {"ChangeCommand", [](C& c, H& h, R r) { return c.ChangeCommand(h, "i1", kData, r); }, "POST", "/driver/driver/i1/command", "driver:9000", d},
    {"DelEventById", [](C& c, H& h, R r) { return c.DelEventById(h, "i1", r); }, "DELETE", "/event/event/i1", "event:9000", ""},
    {"DelExtAll", [](C& c, H& h, R r) { return c.DelExtAll(h, Value("t1"), r); }, "DELETE", "/ext/ext/t1", "ext:9000", ""},
    {"DelExtAll number", [](C& c, H& h, R r) { return c.DelExtAll(h, Value(7), r); }, "DELETE", "/ext/ext/7", "ext:9000", ""},
    {"DelExtById", [](C& c, H& h, R r) { return c.DelExtById(h, "t1", "i1", r); }, "DELETE", "/ext/ext/t1/i1", "ext:9000", ""},
    {"DelFlowById", [](C& c, H& h, R r) { return c.DelFlowById(h, "i1", r); }, "DELETE", "/flow/flow/i1", "flow:9000", ""},
    {"DelFlowTaskById", [](C& c, H& h, R r) { return c.DelFlowTaskById(h, "i1", r); }, "DELETE", "/flow/flowTask/i1", "flow:9000", ""},
    {"DelGatewayById", [](C& c, H& h, R r) { return c.DelGatewayById(h, "i1", r); }, "DELETE", "/gateway/gateway/i1", "gateway:9000", ""},
    {"DelHandlerById", [](C& c, H& h, R r) { return c.DelHandlerById(h, "i1", r); }, "DELETE", "/event/eventHandler/i1", "event:9000", ""},
    {"DelLogById", [](C& c, H& h, R r) { return c.DelLogById(h, "i1", r); }, "DELETE", "/core/log/i1", "core:9000", ""},
    {"DelManyExt", [](C& c, H& h, R r) { return c.DelManyExt(h, "t1", kQuery, r); }, "DELETE", Q("/ext/ext/many/t1"), "ext:9000", ""},
    {"DelModelById", [](C& c, H& h, R r) { return c.DelModelById(h, "i1", r); }, "DELETE", "/core/model/i1", "core:9000", ""},
    {"DelNodeById", [](C& c, H& h, R r) { return c.DelNodeById(h, "i1", r); }, "DELETE", "/core/node/i1", "core:9000", ""},
    {"DelSettingById", [](C& c, H& h, R r) { return c.DelSettingById(h, "i1", r); }, "DELETE", "/core/setting/i1", "core:9000", ""},
    {"DelSystemVariableById", [](C& c, H& h, R r) { return c.DelSystemVariableById(h, "i1", r); }, "DELETE", "/core/systemVariable/i1", "core:9000", ""},
    {"DelTableById", [](C& c, H& h, R r) { return c.DelTableById(h, "i1", r); }, "DELETE", "/ext/table/i1", "ext:9000", ""},
    {"DelUserById", [](C& c, H& h, R r) { return c.DelUserById(h, "i1", r); }, "DELETE", "/core/user/i1", "core:9000", ""},
    {"DelWarnById", [](C& c, H& h, R r) { return c.DelWarnById(h, "i1", false, r); }, "DELETE", "/warning/warning/i1?archive=false", "warning:9000", ""},
    {"FindDepartmentById", [](C& c, H& h, R r) { return c.FindDepartmentById(h, "i1", r); }, "GET", "/core/department/i1", "core:9000", ""},
    {"FindEventById", [](C& c, H& h, R r) { return c.FindEventById(h, "i1", r); }, "GET", "/event/event/i1", "event:9000", ""},
    {"FindEventQuery", [](C& c, H& h, R r) { return c.FindEventQuery(h, kQuery, r); }, "GET", Q("/event/event"), "event:9000", ""},
    {"FindExtById", [](C& c, H& h, R r) { return c.FindExtById(h, "t1", "i1", r); }, "GET", "/ext/ext/t1/i1", "ext:9000", ""},
    {"FindExtQuery", [](C& c, H& h, R r) { return c.FindExtQuery(h, "t1", kQuery, r); }, "GET", Q("/ext/ext/t1"), "ext:9000", ""},
    {"FindFlowById", [](C& c, H& h, R r) { return c.FindFlowById(h, "i1", r); }, "GET", "/flow/flow/i1", "flow:9000", ""},
    {"FindFlowQuery", [](C& c, H& h, R r) { return c.FindFlowQuery(h, kQuery, r); }, "GET", Q("/flow/flow"), "flow:9000", ""},
    {"FindFlowTaskQuery", [](C& c, H& h, R r) { return c.FindFlowTaskQuery(h, kQuery, r); }, "GET", Q("/flow/flowTask"), "flow:9000", ""},
    {"FindGatewayById", [](C& c, H& h, R r) { return c.FindGatewayById(h, "i1", r); }, "GET", "/gateway/gateway/i1", "gateway:9000", ""},
    {"FindGatewayByType", [](C& c, H& h, R r) { return c.FindGatewayByType(h, "modbus", r); }, "GET", "/gateway/gateway/type/modbus", "gateway:9000", ""},
    {"FindGatewayQuery", [](C& c, H& h, R r) { return c.FindGatewayQuery(h, kQuery, r); }, "GET", Q("/gateway/gateway"), "gateway:9000", ""},
    {"FindHandlerById", [](C& c, H& h, R r) { return c.FindHandlerById(h, "i1", r); }, "GET", "/event/eventHandler/i1", "event:9000", ""},
    {"FindHandlerQuery", [](C& c, H& h, R r) { return c.FindHandlerQuery(h, kQuery, r); }, "GET", Q("/event/eventHandler"), "event:9000", ""},
    {"FindLogById", [](C& c, H& h, R r) { return c.FindLogById(h, "i1", r); }, "GET", "/core/log/i1", "core:9000", ""},
    {"FindLogQuery", [](C& c, H& h, R r) { return c.FindLogQuery(h, kQuery, r); }, "GET", Q("/core/log"), "core:9000", ""},
    {"FindModelById", [](C& c, H& h, R r) { return c.FindModelById(h, "i1", r); }, "GET", "/core/model/i1", "core:9000", ""},
    {"FindModelQuery", [](C& c, H& h, R r) { return c.FindModelQuery(h, kQuery, r); }, "GET", Q("/core/model"), "core:9000", ""},
    {"FindNodeById", [](C& c, H& h, R r) { return c.FindNodeById(h, "i1", r); }, "GET", "/core/node/_id/i1", "core:9000", ""},
    {"FindNodeQuery", [](C& c, H& h, R r) { return c.FindNodeQuery(h, kQuery, r); }, "GET", Q("/core/node"), "core:9000", ""},
    {"FindSettingById", [](C& c, H& h, R r) { return c.FindSettingById(h, "i1", r); }, "GET", "/core/setting/i1", "core:9000", ""},
    {"FindSettingQuery", [](C& c, H& h, R r) { return c.FindSettingQuery(h, kQuery, r); }, "GET", Q("/core/setting"), "core:9000", ""},
    {"FindSystemVariableById", [](C& c, H& h, R r) { return c.FindSystemVariableById(h, "i1", r); }, "GET", "/core/systemVariable/i1", "core:9000", ""},
    {"FindSystemVariableQuery", [](C& c, H& h, R r) { return c.FindSystemVariableQuery(h, kQuery, r); }, "GET", Q("/core/systemVariable"), "core:9000", ""},
    {"FindTableById", [](C& c, H& h, R r) { return c.FindTableById(h, "i1", r); }, "GET", "/ext/table/i1", "ext:9000", ""},
    {"FindTableQuery", [](C& c, H& h, R r) { return c.FindTableQuery(h, kQuery, r); }, "GET", Q("/ext/table"), "ext:9000", ""},
    {"FindTagsById", [](C& c, H& h, R r) { return c.FindTagsById(h, "i1", r); }, "GET", "/core/node/tag/i1", "core:9000", ""},
    {"FindUserById", [](C& c, H& h, R r) { return c.FindUserById(h, "i1", r); }, "GET", "/core/user/i1", "core:9000", ""},
    {"FindUserQuery", [](C& c, H& h, R r) { return c.FindUserQuery(h, kQuery, r); }, "GET", Q("/core/user"), "core:9000", ""},
    {"FindWarnById", [](C& c, H& h, R r) { return c.FindWarnById(h, "i1", true, r); }, "GET", "/warning/warning/i1?archive=true", "warning:9000", ""},
    {"FindWarnQuery", [](C& c, H& h, R r) { return c.FindWarnQuery(h, true, kQuery, r); }, "GET", "/warning/warning?archive=true&" + std::string(kQueryParam), "warning:9000", ""},
    {"GetLatest", [](C& c, H& h, R r) { return c.GetLatest(h, kQuery, r); }, "GET", Q("/core/data/latest"), "core:9000", ""},
    {"GetQuery", [](C& c, H& h, R r) { return c.GetQuery(h, kQuery, r); }, "GET", Q("/core/data/query"), "core:9000", ""},
    {"PostLatest", [](C& c, H& h, R r) { return c.PostLatest(h, kQuery, r); }, "POST", "/core/data/latest", "core:9000", q},
    {"PostQuery", [](C& c, H& h, R r) { return c.PostQuery(h, kQuery, r); }, "POST", "/core/data/query", "core:9000", q},
    {"ReplaceEventById", [](C& c, H& h, R r) { return c.ReplaceEventById(h, "i1", kData, r); }, "PUT", "/event/event/i1", "event:9000", d},
    {"ReplaceExtById", [](C& c, H& h, R r) { return c.ReplaceExtById(h, "t1", "i1", kData, r); }, "PUT", "/ext/ext/t1/i1", "ext:9000", d},
    {"ReplaceFlowById", [](C& c, H& h, R r) { return c.ReplaceFlowById(h, "i1", kData, r); }, "PUT", "/flow/flow/i1", "flow:9000", d},
    {"ReplaceFlowTaskById", [](C& c, H& h, R r) { return c.ReplaceFlowTaskById(h, "i1", kData, r); }, "PUT", "/flow/flowTask/i1", "flow:9000", d},
    {"ReplaceGatewayById", [](C& c, H& h, R r) { return c.ReplaceGatewayById(h, "i1", kData, r); }, "PUT", "/gateway/gateway/i1", "gateway:9000", d},
    {"ReplaceHandlerById", [](C& c, H& h, R r) { return c.ReplaceHandlerById(h, "i1", kData, r); }, "PUT", "/event/eventHandler/i1", "event:9000", d},
    {"ReplaceLogById", [](C& c, H& h, R r) { return c.ReplaceLogById(h, "i1", kData, r); }, "PUT", "/core/log/i1", "core:9000", d},
    {"ReplaceModelById", [](C& c, H& h, R r) { return c.ReplaceModelById(h, "i1", kData, r); }, "PUT", "/core/model/i1", "core:9000", d},
    {"ReplaceNodeById", [](C& c, H& h, R r) { return c.ReplaceNodeById(h, "i1", kData, r); }, "PUT", "/core/node/i1", "core:9000", d},
    {"ReplaceSettingById", [](C& c, H& h, R r) { return c.ReplaceSettingById(h, kData, r); }, "PUT", "/core/setting", "core:9000", d},
    {"ReplaceSystemVariableById", [](C& c, H& h, R r) { return c.ReplaceSystemVariableById(h, "i1", kData, r); }, "PUT", "/core/systemVariable/i1", "core:9000", d},
    {"ReplaceTableById", [](C& c, H& h, R r) { return c.ReplaceTableById(h, "i1", kData, r); }, "PUT", "/ext/table/i1", "ext:9000", d},
    {"ReplaceUserById", [](C& c, H& h, R r) { return c.ReplaceUserById(h, "i1", kData, r); }, "PUT", "/core/user/i1", "core:9000", d},
    {"ReplaceWarnById", [](C& c, H& h, R r) { return c.ReplaceWarnById(h, "i1", true, kData, r); }, "PUT", "/warning/warning/i1?archive=true", "warning:9000", d},
    {"SaveEvent", [](C& c, H& h, R r) { return c.SaveEvent(h, kData, r); }, "POST", "/event/event", "event:9000", d},
    {"SaveExt", [](C& c, H& h, R r) { return c.SaveExt(h, "t1", kData, r); }, "POST", "/ext/ext/t1", "ext:9000", d},
    {"SaveFlow", [](C& c, H& h, R r) { return c.SaveFlow(h, kData, r); }, "POST", "/flow/flow", "flow:9000", d},
    {"SaveFlowTask", [](C& c, H& h, R r) { return c.SaveFlowTask(h, kData, r); }, "POST", "/flow/flowTask", "flow:9000", d},
    {"SaveGateway", [](C& c, H& h, R r) { return c.SaveGateway(h, kData, r); }, "POST", "/gateway/gateway", "gateway:9000", d},
    {"SaveHandler", [](C& c, H& h, R r) { return c.SaveHandler(h, kData, r); }, "POST", "/event/eventHandler", "event:9000", d},
    {"SaveLog", [](C& c, H& h, R r) { return c.SaveLog(h, kData, r); }, "POST", "/core/log", "core:9000", d},
    {"SaveManyExt", [](C& c, H& h, R r) { return c.SaveManyExt(h, "t1", kData, r); }, "POST", "/ext/ext/t1/many", "ext:9000", d},
    {"SaveModel", [](C& c, H& h, R r) { return c.SaveModel(h, kData, r); }, "POST", "/core/model", "core:9000", d},
    {"SaveNode", [](C& c, H& h, R r) { return c.SaveNode(h, kData, r); }, "POST", "/core/node", "core:9000", d},
    {"SaveSetting", [](C& c, H& h, R r) { return c.SaveSetting(h, kData, r); }, "POST", "/core/setting", "core:9000", d},
    {"SaveSystemVariable", [](C& c, H& h, R r) { return c.SaveSystemVariable(h, kData, r); }, "POST", "/core/systemVariable", "core:9000", d},
    {"SaveTable", [](C& c, H& h, R r) { return c.SaveTable(h, kData, r); }, "POST", "/ext/table", "ext:9000", d},
    {"SaveUser", [](C& c, H& h, R r) { return c.SaveUser(h, kData, r); }, "POST", "/core/user", "core:9000", d},
    {"SaveWarn", [](C& c, H& h, R r) { return c.SaveWarn(h, kData, false, r); }, "POST", "/warning/warning?archive=false", "warning:9000", d},
    {"UpdateEventById", [](C& c, H& h, R r) { return c.UpdateEventById(h, "i1", kData, r); }, "PATCH", "/event/event/i1", "event:9000", d},
    {"UpdateExtById", [](C& c, H& h, R r) { return c.UpdateExtById(h, "t1", "i1", kData, r); }, "PATCH", "/ext/ext/t1/i1", "ext:9000", d},
    {"UpdateFlowById", [](C& c, H& h, R r) { return c.UpdateFlowById(h, "i1", kData, r); }, "PATCH", "/flow/flow/i1", "flow:9000", d},
    {"UpdateFlowTaskById", [](C& c, H& h, R r) { return c.UpdateFlowTaskById(h, "i1", kData, r); }, "PATCH", "/flow/flowTask/i1", "flow:9000", d},
    {"UpdateGatewayById", [](C& c, H& h, R r) { return c.UpdateGatewayById(h, "i1", kData, r); }, "PATCH", "/gateway/gateway/i1", "gateway:9000", d},
    {"UpdateHandlerById", [](C& c, H& h, R r) { return c.UpdateHandlerById(h, "i1", kData, r); }, "PATCH", "/event/eventHandler/i1", "event:9000", d},
    {"UpdateLogById", [](C& c, H& h, R r) { return c.UpdateLogById(h, "i1", kData, r); }, "PATCH", "/core/log/i1", "core:9000", d},
    {"UpdateManyExt", [](C& c, H& h, R r) { return c.UpdateManyExt(h, "t1", kQuery, kData, r); }, "PATCH", Q("/ext/ext/many/t1"), "ext:9000", d},
    {"UpdateModelById", [](C& c, H& h, R r) { return c.UpdateModelById(h, "i1", kData, r); }, "PATCH", "/core/model/i1", "core:9000", d},
    {"UpdateNodeById", [](C& c, H& h, R r) { return c.UpdateNodeById(h, "i1", kData, r); }, "PATCH", "/core/node/i1", "core:9000", d},
    {"UpdateSettingById", [](C& c, H& h, R r) { return c.UpdateSettingById(h, kData, r); }, "PATCH", "/core/setting", "core:9000", d},
    {"UpdateSystemVariableById", [](C& c, H& h, R r) { return c.UpdateSystemVariableById(h, "i1", kData, r); }, "PATCH", "/core/systemVariable/i1", "core:9000", d},
    {"UpdateTableById", [](C& c, H& h, R r) { return c.UpdateTableById(h, "i1", kData, r); }, "PATCH", "/ext/table/i1", "ext:9000", d},
    {"UpdateUserById", [](C& c, H& h, R r) { return c.UpdateUserById(h, "i1", kData, r); }, "PATCH", "/core/user/i1", "core:9000", d},
    {"UpdateWarnById", [](C& c, H& h, R r) { return c.UpdateWarnById(h, "i1", true, kData, r); }, "PATCH", "/warning/warning/i1?archive=true", "warning:9000", d},
    // The frame, with URLs of their own.
    {"Get", [](C& c, H& h, R r) { return c.Get(Url("core:9000", "core/x"), h, r); }, "GET", "/core/x", "core:9000", ""},
    {"Delete", [](C& c, H& h, R r) { return c.Delete(Url("core:9000", "core/x"), h, r); }, "DELETE", "/core/x", "core:9000", ""},
    {"Post", [](C& c, H& h, R r) { return c.Post(Url("ext:9000", "ext/x"), h, kData, r); }, "POST", "/ext/x", "ext:9000", d},
    {"Put", [](C& c, H& h, R r) { return c.Put(Url("ext:9000", "ext/x"), h, kData, r); }, "PUT", "/ext/x", "ext:9000", d},
    {"Patch", [](C& c, H& h, R r) { return c.Patch(Url("ext:9000", "ext/x"), h, kData, r); }, "PATCH", "/ext/x", "ext:9000", d},
  };
  // clang-format on
}

// Every operation against the service endpoints (connected to the test server): what the
// server receives, the headers the caller's map holds afterwards and the decoded reply.
TEST_F(ApiClientTest, EveryOperationSendsItsRequest) {
  // With Host empty the client addresses each service's own endpoint, e.g. "core:9000". This is
  // what the endpoint column checks.
  cfg_.Host.clear();
  // The rules send every service endpoint to the test server, since those names would not resolve
  // here.
  auto client = Make(cfg_, AllEndpointsToServer());
  auto cases = OperationCases();
  // Adding a row to OperationCases means changing this count.
  EXPECT_EQ(cases.size(), 101u);  // the 95 table-driven operations, DelExtAll twice, 5 of the frame
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty record, so exactly one request must appear.
    server_.Clear();
    Headers headers;
    Value result;
    auto r = c.call(*client, headers, &result);
    // A failure stops the whole test at the first failing operation; SCOPED_TRACE names it.
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(result, Value(json::Object{{"ok", true}}));
    auto seen = server_.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].body, c.body);
    // The Host header carries the service endpoint, not the test server's address: the rule
    // changes only where the socket goes.
    EXPECT_EQ(seen[0].Header("Host"), c.endpoint);
    EXPECT_EQ(seen[0].Header("X-Request-Project"), "default");
    EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok-default");
    EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].Header("Request-Type"), "service");
    EXPECT_EQ(seen[0].Header("Accept"), "application/json");
    // The caller's map afterwards holds the lower-case project key the client filled in, plus the
    // defaults and the token. The Accept header that reached the server is not written back into
    // it.
    EXPECT_EQ(headers, (Headers{{"x-request-project", "default"},
                                {"Content-Type", "application/json"},
                                {"Request-Type", "service"},
                                {"Authorization", "Bearer tok-default"}}));
  }
  // One Redis read for all 101 operations: the token for "default" was cached after the first.
  EXPECT_EQ(redis_->Reads("default"), 1);
}

// With Config::Host set, every service goes to that host and only the path's first segment names
// the service.
TEST_F(ApiClientTest, HostRoutesEveryServiceByItsFirstPathSegment) {
  auto client = Make();
  Headers h;
  // A null destination: the test checks the request, not the decoded reply.
  ASSERT_TRUE(client->FindNodeById(h, "n1", nullptr).has_value());
  ASSERT_TRUE(client->FindExtQuery(h, "t1", kQuery, nullptr).has_value());
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/core/node/_id/n1");
  EXPECT_EQ(seen[1].target, "/ext/ext/t1?" + std::string(kQueryParam));
  EXPECT_EQ(seen[0].Header("Host"), server_.Host());
  EXPECT_EQ(seen[1].Header("Host"), server_.Host());
}

// "archive" comes before "query", the sorted order of the parameter names.
TEST_F(ApiClientTest, FindWarnQuerySendsSortedFormEncodedParameters) {
  auto client = Make();
  Headers h;
  ASSERT_TRUE(client->FindWarnQuery(h, true, json::Object{{"limit", 1}}, nullptr).has_value());
  EXPECT_EQ(server_.Last().method, "GET");
  EXPECT_EQ(server_.Last().target, "/warning/warning?archive=true&query=%7B%22limit%22%3A1%7D");
}

// Each argument must stay inside its own path segment. '/', '?', '#', '%', ';', ',' and blanks are
// percent-escaped, so no argument can add segments or start a query.
TEST_F(ApiClientTest, PathArgumentsAreEscapedAsOneSegment) {
  struct Case {
    std::string name;
    std::function<Result<void>(Client&, Headers&)> call;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"blank in a worksheet name", [](Client& c, Headers& h) { return c.FindExtQuery(h, "t 1", Value(), nullptr); },
       "/ext/ext/t%201?query=null"},
      {"slash in an id", [](Client& c, Headers& h) { return c.FindNodeById(h, "a/b", nullptr); },
       "/core/node/_id/a%2Fb"},
      {"dot dot and slash", [](Client& c, Headers& h) { return c.DelUserById(h, "../../ext/table/x", nullptr); },
       "/core/user/..%2F..%2Fext%2Ftable%2Fx"},
      {"query and fragment marks", [](Client& c, Headers& h) { return c.FindUserById(h, "a?b#c%d", nullptr); },
       "/core/user/a%3Fb%23c%25d"},
      {"two arguments", [](Client& c, Headers& h) { return c.FindExtById(h, "t/1", "i 1", nullptr); },
       "/ext/ext/t%2F1/i%201"},
      {"driver and service ids",
       [](Client& c, Headers& h) -> Result<void> {
         // DriverConfig returns the body text; only success or failure matters here.
         auto r = c.DriverConfig(h, "d/1", "s;1");
         if (!r) return r.error();
         return {};
       },
       "/driver/driver/d%2F1/s%3B1/config"},
      {"type name", [](Client& c, Headers& h) { return c.FindGatewayByType(h, "a,b", nullptr); },
       "/gateway/gateway/type/a%2Cb"},
      {"non-text worksheet name",
       [](Client& c, Headers& h) {
         // A worksheet name that is not text is JSON-encoded and then escaped as one segment. In
         // the expected target ':' stays literal while '/' becomes %2F.
         return c.DelExtAll(h, json::Object{{"a", "/"}}, nullptr);
       },
       "/ext/ext/%7B%22a%22:%22%2F%22%7D"},
  };
  // One client for all cases; each case makes one request, so Last() is that case's request.
  auto client = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    auto r = c.call(*client, h);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(server_.Last().target, c.target);
  }
}

// ---------------------------------------------------------------------------
// The request frame.

TEST_F(ApiClientTest, MissingProjectHeaderUsesDefault) {
  // A second project with its own token, so the Authorization header shows which project's token
  // was used.
  redis_->SetToken("p1", "Bearer", kNow + 3600, "tok-p1");
  auto client = Make();
  Headers h;
  ASSERT_TRUE(client->FindNodeById(h, "n1", nullptr).has_value());
  // The missing header is filled in with the lower-case name and the value "default", and the
  // default project's token is used.
  EXPECT_EQ(h.at("x-request-project"), "default");
  EXPECT_EQ(server_.Last().Header("Authorization"), "Bearer tok-default");

  // A project named by the caller selects that project's token and reaches the server under the
  // canonical name.
  Headers named{{"x-request-project", "p1"}};
  ASSERT_TRUE(client->FindNodeById(named, "n1", nullptr).has_value());
  EXPECT_EQ(named.at("x-request-project"), "p1");
  EXPECT_EQ(server_.Last().Header("Authorization"), "Bearer tok-p1");
  EXPECT_EQ(server_.Last().Header("X-Request-Project"), "p1");

  // An empty value counts as present: the token of the project "".
  redis_->SetToken("", "Bearer", kNow + 3600, "tok-empty");
  // The empty string is looked up as a project of its own, not replaced by "default".
  Headers empty{{"x-request-project", ""}};
  ASSERT_TRUE(client->FindNodeById(empty, "n1", nullptr).has_value());
  EXPECT_EQ(empty.at("x-request-project"), "");
  EXPECT_EQ(server_.Last().Header("Authorization"), "Bearer tok-empty");
}

// Rules for the caller's headers. A Content-Type the caller set is kept, and Accept copies it
// because it is JSON. Authorization is always replaced by the project's token. Names the client
// does not know pass through.
TEST_F(ApiClientTest, CallerHeadersKeptOrReplaced) {
  auto client = Make();
  Headers h{{"Content-Type", "application/json; charset=utf-8"},
            {"Authorization", "Basic mine"},
            {"x-custom-thing", "v"},
            {"x-empty", ""}};
  ASSERT_TRUE(client->SaveNode(h, kData, nullptr).has_value());
  // Kept with its charset parameter, not reset to plain "application/json".
  EXPECT_EQ(h.at("Content-Type"), "application/json; charset=utf-8");
  // The caller's Basic credentials are overwritten by the token, both in the map and on the wire.
  EXPECT_EQ(h.at("Authorization"), "Bearer tok-default");
  EXPECT_EQ(h.at("Request-Type"), "service");
  EXPECT_EQ(h.at("x-custom-thing"), "v");

  Seen seen = server_.Last();
  EXPECT_EQ(seen.Header("Content-Type"), "application/json; charset=utf-8");
  // Accept copies the whole Content-Type value, parameters included.
  EXPECT_EQ(seen.Header("Accept"), "application/json; charset=utf-8");
  EXPECT_EQ(seen.Header("Authorization"), "Bearer tok-default");
  // Names in canonical form, as the server received them.
  EXPECT_EQ(seen.Header("X-Custom-Thing"), "v");
  EXPECT_EQ(seen.Header("X-Request-Project"), "default");
  EXPECT_EQ(seen.Header("Request-Type"), "service");
  // The lower-case spellings are absent on the wire because the names were sent in canonical form.
  EXPECT_EQ(seen.Header("x-custom-thing"), std::nullopt);
  EXPECT_EQ(seen.Header("x-request-project"), std::nullopt);
  // No Expect header, so the server answers without an interim reply before the body.
  EXPECT_EQ(seen.Header("Expect"), std::nullopt);
}

// Accept is derived only when no Accept is given and Content-Type names JSON, matched in any
// letter case of the header name. A caller's Accept is kept, and a non-JSON Content-Type leaves
// Accept unset.
TEST_F(ApiClientTest, AcceptFollowsOnlyAJSONContentType) {
  struct Case {
    std::string name;
    Headers headers;
    std::optional<std::string> accept;
  };
  const std::vector<Case> cases = {
      {"default content type", {}, "application/json"},
      {"caller's accept kept", {{"accept", "text/csv"}}, "text/csv"},
      {"text content type: no accept", {{"Content-Type", "text/plain"}}, std::nullopt},
      {"JSON content type spelled in lower case",
       {{"content-type", "application/problem+json"}},
       "application/problem+json"},
  };
  auto client = Make();
  // By value: the call writes into the headers and `cases` is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client->FindNodeById(c.headers, "n1", nullptr).has_value());
    EXPECT_EQ(server_.Last().Header("Accept"), c.accept);
  }
}

// A value holding CR LF would smuggle a second header line. The client rejects it, and the empty
// request record shows nothing reached the socket.
TEST_F(ApiClientTest, InvalidHeaderFailsBeforeSending) {
  auto client = Make();
  Headers h{{"X-Bad", "a\r\nX-Injected: 1"}};
  auto r = client->FindNodeById(h, "n1", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("invalid header field value"));
  EXPECT_TRUE(server_.Requests().empty());
}

// Content-Length is the byte count of the body exactly as given. "plain text" gives 10, and
// {"a":[true],"z":1} gives 18. With no body the length is still sent, as "0".
TEST_F(ApiClientTest, BodiesSentAsGiven) {
  struct Case {
    std::string name;
    Data data;
    std::string body;
    std::optional<std::string> length;
  };
  const std::vector<Case> cases = {
      {"text unchanged", Data("plain text"), "plain text", "10"},
      {"Value text unchanged", Data(Value("x y")), "x y", "3"},
      {"object as JSON with sorted keys", Data(json::Object{{"z", 1}, {"a", json::Array{true}}}),
       R"({"a":[true],"z":1})", "18"},
      {"no body", Data(), "", "0"},
  };
  auto client = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    ASSERT_TRUE(client->Post(ServerUrl("core/x"), h, c.data, nullptr).has_value());
    EXPECT_EQ(server_.Last().body, c.body);
    EXPECT_EQ(server_.Last().Header("Content-Length"), c.length);
  }
}

// A bare number cannot be sent as a body, and an object holding NaN cannot be encoded as JSON.
// Both fail after the token lookup and before any request.
TEST_F(ApiClientTest, UnsendableBodyFailsBeforeSending) {
  auto client = Make();
  // Value(5) is a number, unlike Data("plain text") which is sent as text in BodiesSentAsGiven.
  for (const Data& data : {Data(Value(5)), Data(json::Object{{"x", std::nan("")}})}) {
    Headers h;
    auto r = client->SaveNode(h, data, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(h.contains("Authorization"));  // the token was looked up first
  }
  EXPECT_TRUE(server_.Requests().empty());
}

// The query is encoded before the token is looked up. Unlike a bad body, a bad query leaves the
// headers empty, reads Redis zero times and leaves the result as it was.
TEST_F(ApiClientTest, UnencodableQuerySendsNothing) {
  auto client = Make();
  const Value bad = json::Object{{"limit", std::nan("")}};
  Headers h;
  Value result = "untouched";
  auto r = client->FindNodeQuery(h, bad, &result);
  ASSERT_FALSE(r.has_value());
  // The exact text of the JSON encoder's error, passed through unwrapped.
  EXPECT_EQ(r.error().Text(), "json: unsupported value: NaN");
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(result, Value("untouched"));
  EXPECT_EQ(redis_->TotalReads(), 0);
  EXPECT_TRUE(server_.Requests().empty());

  // FindProjectQuery reports status and error in a struct; a query that cannot be encoded counts
  // as status 400.
  auto p = client->FindProjectQuery(h, std::chrono::seconds(1), bad, &result);
  EXPECT_EQ(p.status, 400);
  ASSERT_TRUE(p.error.has_value());
  EXPECT_EQ(p.error->Text(), "json: unsupported value: NaN");
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(redis_->TotalReads(), 0);
  EXPECT_TRUE(server_.Requests().empty());
}

// How the reply decides the outcome. 200 and 201 with JSON decode into the result, and 204
// succeeds with nothing to decode. 205 and 302 fail with their body, and 206 decodes but still
// fails. A non-JSON 200 succeeds without decoding. Errors carry the body trimmed of ASCII and
// Unicode white space, and error bodies are never decoded.
TEST_F(ApiClientTest, ReplyStatusesAndContentTypes) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    // An error value of "" only demands a failure, whatever its text.
    std::string content_type;  // "" for no body at all
    std::optional<std::string> error;
    Value result;  // what the destination holds afterwards
  };
  // A marker value, so a test can tell that nothing was written to the result.
  const Value untouched = "untouched";
  const std::vector<Case> cases = {
      {"200 JSON", 200, R"({"a":1})", "application/json", std::nullopt, json::Object{{"a", 1.0}}},
      {"201 JSON", 201, "[1]", "application/json", std::nullopt, json::Array{1.0}},
      {"204 empty", 204, "", "", std::nullopt, untouched},
      {"205 with a body", 205, "reset it", "text/plain", "reset it", untouched},
      {"206 JSON is decoded, then fails", 206, R"({"p":2})", "application/json", R"({"p":2})",
       json::Object{{"p", 2.0}}},
      {"200 not JSON", 200, "hello", "text/plain", std::nullopt, untouched},
      {"200 undecodable JSON", 200, "{oops", "application/json; charset=utf-8", "", untouched},
      {"302 not followed", 302, "moved", "text/plain", "moved", untouched},
      {"404 trimmed", 404, " \n\tnot found \r\n", "text/plain", "not found", untouched},
      {"500 Unicode space trimmed", 500, "\u3000boom\u00a0", "text/plain", "boom", untouched},
      {"500 JSON not decoded", 500, R"({"e":1})", "application/json", R"({"e":1})", untouched},
      {"404 empty", 404, "", "", "", untouched},
  };
  auto client = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // By value: the server thread's reads come before the end of the loop only
    // through the reply on the socket, which the thread sanitizer does not see
    // in cpp-httplib (tests/tsan/tsan.supp).
    server_.Respond([c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // A Location header gives a client that follows redirects somewhere to go. The count at the
      // end shows it did not follow.
      if (c.status == 302) res.set_header("Location", "/elsewhere");
      if (!c.content_type.empty()) res.set_content(c.body, c.content_type.c_str());
    });
    Headers h;
    Value result = untouched;
    auto r = client->FindNodeById(h, "n1", &result);
    // An expected error of "" checks only that the call failed, as for undecodable JSON, whose
    // text depends on the decoder.
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      if (!c.error->empty()) {
        EXPECT_EQ(r.error().Text(), *c.error);
      }
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    }
    EXPECT_EQ(result, c.result);
  }
  // Twelve cases, twelve requests: no retries and no redirect follow-ups.
  EXPECT_EQ(server_.Requests().size(), 12u);  // one attempt each
}

// The error built from a failed status keeps its short text, while its verbose form carries more
// than the body alone.
TEST_F(ApiClientTest, StatusErrorRecordsTheStack) {
  server_.Respond(404, "gone", "text/plain");
  auto client = Make();
  Headers h;
  auto r = client->FindNodeById(h, "n1", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "gone");
  EXPECT_NE(r.error().Verbose(), "gone");  // "%+v" adds the call stack
}

// The *Resp forms hand back the raw reply, even a 404, with no error. They decode into the
// destination only on success.
TEST_F(ApiClientTest, ReplyReturningForms) {
  server_.Respond([](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Reply", "r");
    res.set_content(R"({"e":1})", "application/json");
  });
  auto client = Make();
  Headers h;
  Value result;
  auto got = client->GetResp(ServerUrl("core/x"), h, &result);
  ASSERT_FALSE(got.error.has_value());
  ASSERT_TRUE(got.reply.has_value());
  EXPECT_EQ(got.reply->StatusCode, 404);
  EXPECT_EQ(got.reply->Body, R"({"e":1})");
  // Reply headers are readable by name through Get.
  EXPECT_EQ(got.reply->Get("X-Reply"), "r");
  EXPECT_TRUE(result.IsNull());  // not a success: not decoded
  EXPECT_EQ(h.at("Authorization"), "Bearer tok-default");

  struct Case {
    std::string name;
    std::function<ReplyResult(Client&, Headers&)> call;
    std::string method;
  };
  const std::vector<Case> cases = {
      {"DeleteResp", [&](Client& c, Headers& hh) { return c.DeleteResp(ServerUrl("core/x"), hh, nullptr); }, "DELETE"},
      {"PostResp", [&](Client& c, Headers& hh) { return c.PostResp(ServerUrl("core/x"), hh, kData, nullptr); }, "POST"},
      {"PutResp", [&](Client& c, Headers& hh) { return c.PutResp(ServerUrl("core/x"), hh, kData, nullptr); }, "PUT"},
      {"PatchResp", [&](Client& c, Headers& hh) { return c.PatchResp(ServerUrl("core/x"), hh, kData, nullptr); },
       "PATCH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers hh;
    auto r = c.call(*client, hh);
    ASSERT_TRUE(r.reply.has_value());
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.reply->StatusCode, 404);
    EXPECT_EQ(server_.Last().method, c.method);
  }

  // A token error: no reply.
  Headers unknown{{"x-request-project", "nobody"}};
  // The token lookup failed before sending, so there is no reply, only Redis's nil error.
  auto none = client->GetResp(ServerUrl("core/x"), unknown, nullptr);
  EXPECT_FALSE(none.reply.has_value());
  ASSERT_TRUE(none.error.has_value());
  EXPECT_TRUE(none.error->Is(redisdb::Nil()));

  // An undecodable success: the reply and the decoder's error.
  server_.Respond(200, "{bad", "application/json");
  // For a 200 with bad JSON both are set: the reply, and the decoder's error.
  auto bad = client->GetResp(ServerUrl("core/x"), h, &result);
  ASSERT_TRUE(bad.reply.has_value());
  EXPECT_EQ(bad.reply->Body, "{bad");
  EXPECT_TRUE(bad.error.has_value());
}

// A refused connection fails with an error that starts with the method in Go-style case ("Get"),
// then the quoted URL and ": ".
TEST_F(ApiClientTest, TransportFailureReturned) {
  int port = ClosedPort();
  Config cfg = cfg_;
  cfg.Host = "127.0.0.1:" + std::to_string(port);
  auto client = Make(cfg);
  Headers h;
  auto r = client->FindNodeById(h, "n1", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), StartsWith("Get \"http://127.0.0.1:" + std::to_string(port) + "/core/node/_id/n1\": "));
  // The token had been read and written into the map before the connection failed.
  EXPECT_EQ(h.at("Authorization"), "Bearer tok-default");  // the token stays cached
  // The second attempt fails the same way but needs no Redis read, as the count below shows.
  ASSERT_TRUE(client->FindNodeById(h, "n1", nullptr).error().Text().starts_with("Get "));
  EXPECT_EQ(redis_->Reads("default"), 1);
}

// The https scheme appears in the URL the client dials. The handshake with the plain-HTTP server
// fails, and the error text shows the URL.
TEST_F(ApiClientTest, SchemaHTTPSStartsEveryURL) {
  Config cfg = cfg_;
  cfg.Schema = "https";
  auto client = Make(cfg);
  Headers h;
  auto r = client->FindNodeById(h, "n1", nullptr);  // the test server speaks plain HTTP
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), StartsWith("Get \"https://" + server_.Host() + "/core/node/_id/n1\": "));
}

// FillDefaults replaces an empty Schema with "http" and a zero Timeout with 60. Host stays empty,
// and values already set are kept.
TEST_F(ApiClientTest, ConfigDefaults) {
  EXPECT_EQ(FillDefaults({}).Schema, "http");
  EXPECT_EQ(FillDefaults({}).Timeout, 60);
  EXPECT_EQ(FillDefaults({}).Host, "");
  // Aggregate order is Schema, Host, Timeout.
  Config set = FillDefaults({"https", "gw:1", 5});
  EXPECT_EQ(set.Schema, "https");
  EXPECT_EQ(set.Host, "gw:1");
  EXPECT_EQ(set.Timeout, 5);

  Config decoded;
  // "schema", "HOST" and "Timeout" all land in their fields, so JSON names are matched regardless
  // of letter case.
  ASSERT_TRUE(json::Unmarshal(R"({"schema":"https","HOST":"h","Timeout":7})", decoded).has_value());
  EXPECT_EQ(decoded.Schema, "https");
  EXPECT_EQ(decoded.Host, "h");
  EXPECT_EQ(decoded.Timeout, 7);
  // The token's JSON shape, the same one FakeRedis::SetToken writes.
  EXPECT_EQ(*json::Marshal(AuthToken{"Bearer", 5, "t"}), R"({"tokenType":"Bearer","expiresAt":5,"accessToken":"t"})");
}

// Timeout is in seconds and bounds the whole exchange. A 1300 ms reply breaks a 1-second limit,
// and the same reply passes when 0 selects 60 seconds.
TEST_F(ApiClientTest, TimeoutCoversTheWholeExchange) {
  server_.Respond([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    res.set_content("{}", "application/json");
  });
  Config one = cfg_;
  one.Timeout = 1;
  Headers h;
  auto slow = Make(one)->FindNodeById(h, "n1", nullptr);
  ASSERT_FALSE(slow.has_value());
  EXPECT_THAT(slow.error().Text(), StartsWith("Get \"http://"));
  // The wording of a timeout differs by where the exchange stopped, so either spelling passes.
  EXPECT_THAT(slow.error().Text(), ::testing::AnyOf(HasSubstr("timed out"), HasSubstr("Timeout")));

  // 0 means 60 seconds: the same slow reply arrives in time.
  Config zero = cfg_;
  zero.Timeout = 0;
  auto ok = Make(zero)->FindNodeById(h, "n1", nullptr);
  EXPECT_TRUE(ok.has_value()) << ok.error().Text();
}

// Two calls of one client reach the server from the same client port, so the second reused the
// first's TCP connection.
TEST_F(ApiClientTest, ConnectionsAreReused) {
  auto client = Make();
  Headers h;
  ASSERT_TRUE(client->FindNodeById(h, "n1", nullptr).has_value());
  ASSERT_TRUE(client->FindNodeById(h, "n2", nullptr).has_value());
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
}

// ---------------------------------------------------------------------------
// The token cache.

TEST_F(ApiClientTest, TokenExpiryMargin) {
  struct Case {
    std::string name;
    int64_t expires_in;  // seconds after now
    int reads;           // Redis reads for two lookups
  };
  const std::vector<Case> cases = {
      {"5 seconds left: cached", 5, 1},
      {"4 seconds left: read again", 4, 2},
      {"an hour left: cached", 3600, 1},
      {"expired in Redis: used, then read again", -10, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh Redis and client for each case, so the read counts and the cache start empty.
    auto redis = std::make_shared<FakeRedis>();
    redis->SetToken("p", "Bearer", kNow + c.expires_in, "first");
    const clock::FakeClock at_now(Unix(kNow));
    Options options;
    options.clock = at_now;
    auto client = NewClient(redis, cfg_, options);
    auto first = client->FindToken("p");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->AccessToken, "first");  // just read: used whatever its expiry
    // Overwriting the token shows where the second lookup came from: "first" means the cache,
    // "second" means Redis.
    redis->SetToken("p", "Bearer", kNow + c.expires_in, "second");
    auto again = client->FindToken("p");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(redis->Reads("p"), c.reads);
    EXPECT_EQ(again->AccessToken, c.reads == 1 ? "first" : "second");
  }
}

TEST_F(ApiClientTest, TokenRefreshedWhenTheClockPassesTheMargin) {
  // Expires 10 seconds after kNow, so the margin is crossed between kNow + 5 and kNow + 6.
  redis_->SetToken("p", "Bearer", kNow + 10, "t1");
  auto client = Make();
  ASSERT_TRUE(client->FindToken("p").has_value());
  clock_.Set(Unix(kNow + 5));  // ExpiresAt - 5: still used
  ASSERT_EQ(client->FindToken("p")->AccessToken, "t1");
  EXPECT_EQ(redis_->Reads("p"), 1);
  redis_->SetToken("p", "Bearer", kNow + 100, "t2");
  clock_.Set(Unix(kNow + 6));  // ExpiresAt - 4: read again, and the new token replaces the old one
  ASSERT_EQ(client->FindToken("p")->AccessToken, "t2");
  // t2 expires at kNow + 100, far from the margin, so this lookup hits the cache and the read
  // count stays at 2.
  ASSERT_EQ(client->FindToken("p")->AccessToken, "t2");
  EXPECT_EQ(redis_->Reads("p"), 2);
}

// Three kinds of token failure. A missing field passes Redis's nil error through unchanged. A
// Redis error is wrapped with one fixed prefix. Text that is not a token, whether bad JSON or a
// wrongly typed expiresAt, is wrapped with another prefix followed by the decoder's "json: "
// message.
TEST_F(ApiClientTest, TokenErrors) {
  redis_->Fail("down", errors::Plain("dial tcp: connection refused"));
  redis_->SetToken("garbled", "{not json");
  redis_->SetToken("wrongtype", R"({"expiresAt":"soon"})");
  auto client = Make();

  auto missing = client->FindToken("nobody");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(redisdb::Nil()));
  EXPECT_EQ(missing.error().Text(), "redis: nil");

  auto down = client->FindToken("down");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().Text(), "token查询错误: dial tcp: connection refused");

  for (const char* project : {"garbled", "wrongtype"}) {
    auto garbled = client->FindToken(project);
    ASSERT_FALSE(garbled.has_value());
    EXPECT_THAT(garbled.error().Text(), StartsWith("token解析错误: json: "));
  }

  // Through an operation: the error unchanged and no request.
  Headers h{{"x-request-project", "nobody"}};
  auto r = client->FindNodeById(h, "n1", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(redisdb::Nil()));
  // Only the caller's header is left: the defaults and Authorization are added only after a token
  // is found.
  EXPECT_EQ(h.size(), 1u);  // the defaults come after the token
  Headers hd{{"x-request-project", "down"}};
  EXPECT_EQ(client->SaveNode(hd, kData, nullptr).error().Text(), "token查询错误: dial tcp: connection refused");
  EXPECT_TRUE(server_.Requests().empty());
  // One read from FindToken and one from FindNodeById: a missing token is never cached.
  EXPECT_EQ(redis_->Reads("nobody"), 2);  // nothing cached for a missing token
}

TEST_F(ApiClientTest, FourThreadsShareOneTokenCache) {
  // 600 calls in all, spread over five projects by (t + i) % 5. Each thread gives each project 30
  // calls, so each project gets 120.
  constexpr int kThreads = 4, kCalls = 150, kProjects = 5;
  for (int p = 0; p < kProjects; ++p) {
    // The last project's token is always within the margin: every lookup reads Redis.
    int64_t expires = p == kProjects - 1 ? kNow + 4 : kNow + 3600;
    redis_->SetToken("p" + std::to_string(p), "Bearer", expires, "tok-p" + std::to_string(p));
  }
  std::atomic<int> mismatched{0};
  // The server checks that each request's token belongs to the project it names, and echoes the
  // project. Any mix-up between threads then shows up in a counter.
  server_.Respond([&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer tok-" + req.get_header_value("X-Request-Project"))
      ++mismatched;
    res.set_content(R"({"project":")" + req.get_header_value("X-Request-Project") + R"("})", "application/json");
  });
  auto client = Make();
  std::atomic<int> failures{0}, wrong_results{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t by value: the loop variable changes while threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string project = "p" + std::to_string((t + i) % kProjects);
        Headers h{{"x-request-project", project}};
        Value result;
        if (!client->FindNodeById(h, "n" + std::to_string(i), &result).has_value()) ++failures;
        if (result != Value(json::Object{{"project", project}})) ++wrong_results;
        // The caller's own map must also end with its own project's token.
        if (h.at("Authorization") != "Bearer tok-" + project) ++wrong_results;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(wrong_results, 0);
  EXPECT_EQ(mismatched, 0);
  EXPECT_EQ(server_.Requests().size(), static_cast<size_t>(kThreads * kCalls));
  for (int p = 0; p < kProjects - 1; ++p) EXPECT_EQ(redis_->Reads("p" + std::to_string(p)), 1);
  // 600 / 5 = 120 reads of p4, one per call; each other project is read once.
  EXPECT_EQ(redis_->Reads("p4"), kThreads * kCalls / kProjects);
}

// ---------------------------------------------------------------------------
// The operations with request code of their own.

TEST_F(ApiClientTest, DriverConfig) {
  // DriverConfig returns the body as raw text and fails on any status other than 200.
  auto client = Make();
  // The explicit length 13 keeps the embedded NUL and the bytes after it, which a C-string
  // constructor would drop.
  const std::string raw("{not json\x01\x00 \n", 13);
  server_.Respond(200, raw, "application/json");
  Headers h{{"Content-Type", "text/plain"}, {"Request-Type", "mine"}};
  auto got = client->DriverConfig(h, "d1", "s1");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, raw);  // the bytes unchanged, whatever the content type
  EXPECT_EQ(server_.Last().method, "GET");
  EXPECT_EQ(server_.Last().target, "/driver/driver/d1/s1/config");
  // The defaults replace the caller's values.
  EXPECT_EQ(h, (Headers{{"x-request-project", "default"},
                        {"Content-Type", "application/json"},
                        {"Request-Type", "service"},
                        {"Authorization", "Bearer tok-default"}}));
  EXPECT_EQ(server_.Last().Header("Content-Type"), "application/json");

  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // Each status other than 200 fails with a fixed message holding the status and the trimmed body.
  // " created\n" becomes "created", and an empty body leaves the message ending after the
  // separator.
  const std::vector<Case> cases = {
      {201, " created\n", "请求状态:201,响应:created"},
      {204, "", "请求状态:204,响应:"},
      {500, "boom", "请求状态:500,响应:boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // An empty body gets no content type, so no body is set at all.
    server_.Respond(c.status, c.body, c.body.empty() ? "" : "text/plain");
    Headers hh;
    auto r = client->DriverConfig(hh, "d1", "s1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }

  Headers unknown{{"x-request-project", "nobody"}};
  auto missing = client->DriverConfig(unknown, "d1", "s1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(redisdb::Nil()));
}

// With no "baseToken" in Redis the call reports status 200 with no error and sends nothing. The
// headers and the result stay untouched.
TEST_F(ApiClientTest, FindProjectQueryWithoutBaseTokenSendsNothing) {
  auto client = Make();
  Headers h;
  Value result = "untouched";
  auto r = client->FindProjectQuery(h, std::chrono::seconds(1), kQuery, &result);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(result, Value("untouched"));
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(redis_->Reads("baseToken"), 1);
}

TEST_F(ApiClientTest, FindProjectQuery) {
  // The header value is the token type, a space and the token, so type "Base" gives "Base
  // tok-base".
  redis_->SetToken("baseToken", "Base", kNow + 3600, "tok-base");
  auto client = Make();
  Headers h{{"x-mine", "1"}};
  Value result;
  auto r = client->FindProjectQuery(h, std::chrono::seconds(1), kQuery, &result);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(result, Value(json::Object{{"ok", true}}));
  // Only "Authorization" is added: no project header, no default headers.
  EXPECT_EQ(h, (Headers{{"x-mine", "1"}, {"Authorization", "Base tok-base"}}));
  Seen seen = server_.Last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/spm/project?" + std::string(kQueryParam));
  EXPECT_EQ(seen.Header("Authorization"), "Base tok-base");
  EXPECT_EQ(seen.Header("X-Request-Project"), std::nullopt);
  EXPECT_EQ(seen.Header("Request-Type"), std::nullopt);
  EXPECT_EQ(seen.Header("Content-Type"), std::nullopt);

  struct Case {
    std::string name;
    int reply_status;
    std::string body;
    std::string content_type;
    int status;
    std::optional<std::string> error;
  };
  // Only 200 succeeds, and other statuses come back as they are with the trimmed body as error.
  // JSON that cannot be decoded is reported as status 500.
  const std::vector<Case> cases = {
      {"201 is not 200", 201, "made", "text/plain", 201, "made"},
      {"204 is not 200", 204, "", "", 204, ""},
      {"404", 404, " no such project \n", "application/json", 404, "no such project"},
      {"undecodable JSON: a transport failure", 200, "{bad", "application/json", 500, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Respond(c.reply_status, c.body, c.content_type);
    Headers hh;
    Value res;
    auto got = client->FindProjectQuery(hh, std::chrono::seconds(1), kQuery, &res);
    EXPECT_EQ(got.status, c.status);
    ASSERT_TRUE(got.error.has_value());
    if (c.error) {
      EXPECT_EQ(got.error->Text(), *c.error);
    }
  }
  // One read across every call: the base token is cached under the name "baseToken" like a
  // project's token.
  EXPECT_EQ(redis_->Reads("baseToken"), 1);  // cached under its name like a project's token
}

TEST_F(ApiClientTest, FindProjectQueryFailures) {
  redis_->SetToken("baseToken", "Base", kNow + 3600, "tok-base");
  // Its own time-out, not the configured one.
  server_.Respond([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    res.set_content("{}", "application/json");
  });
  auto client = Make();
  Headers h;
  // 100 ms against a 400 ms reply: the call's own limit applies and reports status 500. The
  // 5-second limit on the next call lets the same reply arrive.
  auto slow = client->FindProjectQuery(h, std::chrono::milliseconds(100), kQuery, nullptr);
  EXPECT_EQ(slow.status, 500);
  ASSERT_TRUE(slow.error.has_value());
  EXPECT_THAT(slow.error->Text(), StartsWith("Get \"http://"));
  auto in_time = client->FindProjectQuery(h, std::chrono::seconds(5), kQuery, nullptr);
  EXPECT_EQ(in_time.status, 200);

  auto redis = std::make_shared<FakeRedis>();
  redis->Fail("baseToken", errors::Plain("i/o timeout"));
  // Built with default options, so it does not use the fixture's clock.
  auto broken = NewClient(redis, cfg_);
  auto r = broken->FindProjectQuery(h, std::chrono::seconds(1), kQuery, nullptr);
  // A Redis failure on the base token reports 400 with the wrapped Redis error.
  EXPECT_EQ(r.status, 400);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Text(), "token查询错误: i/o timeout");
}

// FindFlowTaskById reports status and error in a struct. 200 decodes the result, 204 succeeds and
// leaves it null, and 404 fails with the trimmed body.
TEST_F(ApiClientTest, FindFlowTaskById) {
  struct Case {
    std::string name;
    int reply_status;
    std::string body;
    std::optional<std::string> error;
    Value result;
  };
  const std::vector<Case> cases = {
      {"200", 200, R"({"id":"f1"})", std::nullopt, json::Object{{"id", "f1"}}},
      {"204", 204, "", std::nullopt, Value()},
      {"404", 404, "task not found\n", "task not found", Value()},
  };
  auto client = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No body means no content type, so the 204 reply is empty.
    server_.Respond(c.reply_status, c.body, c.body.empty() ? "" : "application/json");
    Headers h;
    Value result;
    auto r = client->FindFlowTaskById(h, "f1", &result);
    EXPECT_EQ(r.status, c.reply_status);
    EXPECT_EQ(r.error.has_value(), c.error.has_value());
    if (c.error && r.error) {
      EXPECT_EQ(r.error->Text(), *c.error);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(server_.Last().target, "/flow/flowTask/f1");
    EXPECT_EQ(h.at("x-request-project"), "default");
    EXPECT_EQ(h.at("Request-Type"), "service");
  }

  Headers unknown{{"x-request-project", "nobody"}};
  auto missing = client->FindFlowTaskById(unknown, "f1", nullptr);
  // A missing token reports status 400.
  EXPECT_EQ(missing.status, 400);
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_TRUE(missing.error->Is(redisdb::Nil()));

  Config cfg = cfg_;
  cfg.Host = "127.0.0.1:" + std::to_string(ClosedPort());
  Headers h;
  auto refused = Make(cfg)->FindFlowTaskById(h, "f1", nullptr);
  // A refused connection also reports 400, where FindProjectQuery reports 500 for a transport
  // failure.
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.error.has_value());
}

// ---------------------------------------------------------------------------
// Behind the proxy that the environment names, nothing on the no-proxy lists: an https
// platform through a CONNECT tunnel, an http one through a forwarding proxy.

class ApiClientProxyTest : public ApiClientTest {
 protected:
  // Runs once per suite. It creates a certificate directory, makes a certificate for "platform"
  // and trusts it, so the TLS servers in these tests verify.
  static void SetUpTestSuite() {
    certs_.emplace();
    ASSERT_FALSE(certs_->path().empty());
    cert_ = certs_->Make("platform");
    certs_->Trust(cert_);
  }
  // Drops the directory once every test of the suite has run.
  static void TearDownTestSuite() { certs_.reset(); }

  // The https platform at `server`, as the API section names it.
  std::shared_ptr<Client> MakeHTTPS(const http::testing::TlsServer& server) {
    // Points the client at the TLS server by address; the proxy variables decide how the
    // connection is made.
    Config cfg = cfg_;
    cfg.Schema = "https";
    cfg.Host = "127.0.0.1:" + std::to_string(server.port());
    return Make(cfg);
  }
  // Sets the variable that covers https URLs and the one that covers http URLs. emplace first
  // destroys any earlier ScopedEnv, which restores the variable before the new value is set.
  void UseProxy(const std::string& url) {
    https_.emplace("HTTPS_PROXY", url);
    http_.emplace("http_proxy", url);
  }

  // Shared by every test of the suite: created in SetUpTestSuite, reset in TearDownTestSuite.
  static inline std::optional<http::testing::CertificateDir> certs_;
  static inline std::pair<std::string, std::string> cert_;

 private:
  using ScopedEnv = dravik::testing::ScopedEnv;
  // Unset for the fixture's lifetime, and restored when it is destroyed, so that only the two
  // variables UseProxy sets steer the client.
  const ScopedEnv no_proxy_{"no_proxy", std::nullopt}, no_proxy_upper_{"NO_PROXY", std::nullopt},
      https_lower_{"https_proxy", std::nullopt}, all_{"ALL_PROXY", std::nullopt}, all_lower_{"all_proxy", std::nullopt};
  // Empty until UseProxy. Destroyed with the fixture, which restores both variables.
  std::optional<ScopedEnv> https_, http_;
};

TEST_F(ApiClientProxyTest, AJSONReplyThroughATunnelIsDecoded) {
  http::testing::TlsServer platform(cert_, "/core/node/_id/n1", R"({"id":"n1","count":0})",
                                    "application/json; charset=utf-8");
  struct Case {
    std::string name;
    http::testing::ConnectProxyOptions proxy;
    std::string userinfo;
  };
  // The proxy variants: one adds a header line to its CONNECT reply, one answers as HTTP/1.0, and
  // one demands credentials, which the URL supplies as userinfo.
  const std::vector<Case> cases = {
      {"HTTP/1.1 proxy", {.connect_lines = {"Content-Type: text/html"}}, ""},
      {"HTTP/1.0 proxy", {.http10 = true}, ""},
      {"credentials in the proxy URL", {.credentials = "u:p"}, "u:p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::testing::ConnectProxy proxy(c.proxy);
    UseProxy(proxy.Url(c.userinfo));
    auto client = MakeHTTPS(platform);
    // Two requests of one client share a tunnel; another client opens its own.
    for (int i = 0; i < 2; ++i) {
      Headers h;
      Value result;
      auto r = client->FindNodeById(h, "n1", &result);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      // Numbers come back as doubles, so "count":0 decodes to 0.0.
      EXPECT_EQ(result, (Value(json::Object{{"id", "n1"}, {"count", 0.0}})));
    }
    // Both requests of one client went through a single tunnel.
    EXPECT_EQ(proxy.tunnels(), 1);
    Headers h;
    Value result;
    ASSERT_TRUE(MakeHTTPS(platform)->FindNodeById(h, "n1", &result).has_value());
    // A second client needed its own tunnel and its own proxy connection.
    EXPECT_EQ(proxy.tunnels(), 2);
    EXPECT_EQ(proxy.connections(), 2);
  }
}

TEST_F(ApiClientProxyTest, AFailedReplyThroughATunnelFailsWithItsBody) {
  // The 500 reply's body " boom\n" reaches the caller trimmed to "boom".
  http::testing::TlsServer platform(cert_, "/core/node/_id/n1", " boom\n", "text/plain", 500);
  http::testing::ConnectProxy proxy;
  UseProxy(proxy.Url());
  Headers h;
  Value result = "untouched";
  auto r = MakeHTTPS(platform)->FindNodeById(h, "n1", &result);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "boom");
  EXPECT_EQ(result, Value("untouched"));
  EXPECT_EQ(proxy.tunnels(), 1);
}

// An http platform goes through the proxy as a forwarded request, not a tunnel. The origin server
// still receives the plain path as its target.
TEST_F(ApiClientProxyTest, AnHTTPPlatformThroughAForwardingProxy) {
  http::testing::ConnectProxy proxy;
  UseProxy(proxy.Url());
  server_.Respond(200, R"({"a":1})", "application/json");
  Headers h;
  Value result;
  auto r = Make()->FindNodeById(h, "n1", &result);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(result, (Value(json::Object{{"a", 1.0}})));
  EXPECT_EQ(proxy.forwarded(), 1);
  EXPECT_EQ(server_.Last().target, "/core/node/_id/n1");
}

// A proxy that refuses: an https request fails with the proxy's refusal, an http one with the
// body of the proxy's 407; neither passes for a reply of the platform.
TEST_F(ApiClientProxyTest, ARefusingProxyFailsTheRequest) {
  http::testing::TlsServer platform(cert_, "/core/node/_id/n1", "{}", "application/json");
  // The proxy demands "u:p" but its URL carries no userinfo, so it refuses with 407.
  http::testing::ConnectProxy proxy({.credentials = "u:p"});
  UseProxy(proxy.Url());
  Headers h;
  Value result = "untouched";
  auto tunnel = MakeHTTPS(platform)->FindNodeById(h, "n1", &result);
  ASSERT_FALSE(tunnel.has_value());
  // The https failure names the URL, then the refused CONNECT and its status.
  EXPECT_EQ(tunnel.error().Text(), "Get \"https://127.0.0.1:" + std::to_string(platform.port()) +
                                       "/core/node/_id/n1\": CONNECT tunnel failed, response 407");
  auto forwarded = Make()->FindNodeById(h, "n1", &result);
  ASSERT_FALSE(forwarded.has_value());
  // The http failure is the text of the proxy's 407 body, not a reply of the platform, and the
  // result stays untouched.
  EXPECT_EQ(forwarded.error().Text(), "proxy credentials required");
  EXPECT_EQ(result, Value("untouched"));
  // Neither request reached the platform.
  EXPECT_TRUE(server_.Requests().empty());
}

// ---------------------------------------------------------------------------
// The interface's defaults, for test doubles.

}  // namespace
}  // namespace dravik::service::api
