/*
 * Tests the control port end to end against a live GatewayStandIn, driving it over HTTP with
 * cpp-httplib and over gRPC with a Gateway stub, and tests TokenEndpoint's checks on its form.
 * Each test starts its own gateway or endpoint on a free port, so no test sees another's jobs or
 * calls.
 */
#include "tests/stand_ins/gateway/control.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "service/util/json/json.h"
#include "tests/stand_ins/gateway/token_endpoint.h"

namespace dravik::stand_ins::gateway {
namespace {

using namespace std::chrono_literals;
namespace json = service::json;

// Fails the test without stopping it when there is no response or the body is not JSON, and then
// yields a null Value, so later Find calls find nothing.
json::Value Body(const httplib::Result& r) {
  EXPECT_TRUE(r);
  if (!r) return {};
  auto v = json::Parse(r->body);
  EXPECT_TRUE(v) << r->body;
  return v ? *v : json::Value();
}

TEST(ControlServerTest, CreateAJobAndWaitForItsOutcome) {
  auto g = GatewayStandIn::Start({});
  ASSERT_TRUE(g);
  auto control = ControlServer::Start(**g);
  ASSERT_TRUE(control) << control.error().Text();
  httplib::Client http("127.0.0.1", (*control)->port());

  // customHeaders is sent as an object and stored as compact marshaled text, which is why the
  // checks below compare against exact strings.
  const auto created = Body(http.Post(
      "/jobs", R"({"type":"StatisticsNode","customHeaders":{"config":"{}"},"variables":{"#project":"p1"},"retries":2})",
      "application/json"));
  ASSERT_TRUE(created.Find("key") && created.Find("key")->Number());
  const auto key = static_cast<int64_t>(*created.Find("key")->Number());
  const Job job = *(*g)->GetJob(key);
  EXPECT_EQ(job.spec.custom_headers, R"({"config":"{}"})");
  EXPECT_EQ(job.spec.variables, R"({"#project":"p1"})");
  EXPECT_EQ(job.retries, 2);

  // A worker takes and completes it.
  auto stub = pb::Gateway::NewStub(grpc::CreateChannel((*g)->address(), grpc::InsecureChannelCredentials()));
  {
    grpc::ClientContext ctx;
    pb::ActivateJobsRequest r;
    r.set_type("StatisticsNode");
    r.set_worker("w");
    r.set_timeout(1000);
    r.set_maxjobstoactivate(1);
    r.set_requesttimeout(-1);
    auto reader = stub->ActivateJobs(&ctx, r);
    pb::ActivateJobsResponse m;
    // The stream is read to its end before Finish, which gRPC needs in order to give the final
    // status.
    while (reader->Read(&m)) {
    }
    ASSERT_TRUE(reader->Finish().ok());
    grpc::ClientContext c2;
    pb::CompleteJobRequest done;
    done.set_jobkey(key);
    // These are the variables that GET /jobs/<key> shows once the job's state is completed.
    done.set_variables(R"({"task":{"count":7}})");
    pb::CompleteJobResponse out;
    ASSERT_TRUE(stub->CompleteJob(&c2, done, &out).ok());
  }
  // With wait=2000 the request can block up to two seconds for the outcome instead of the test
  // polling.
  const auto outcome = Body(http.Get("/jobs/" + std::to_string(key) + "?wait=2000"));
  EXPECT_EQ(*outcome.Find("state")->GetString(), "completed");
  EXPECT_EQ(*json::Marshal(*outcome.Find("variables")), R"({"task":{"count":7}})");
  const auto calls = Body(http.Get("/calls/activate"));
  ASSERT_TRUE(calls.GetArray() && calls.GetArray()->size() == 1);
  EXPECT_EQ(*calls.GetArray()->at(0).Find("maxJobsToActivate")->Number(), 1);
  EXPECT_EQ(Body(http.Get("/jobs")).GetArray()->size(), 1u);
}

TEST(ControlServerTest, RefusesBadRequests) {
  auto g = GatewayStandIn::Start({});
  ASSERT_TRUE(g);
  auto control = ControlServer::Start(**g);
  ASSERT_TRUE(control);
  httplib::Client http("127.0.0.1", (*control)->port());
  struct Case {
    std::string name, path, body;
    int want;
  };
  // Only the JSON-text variables and the well-formed inject succeed; each other case reaches a
  // different 400 branch of the routes.
  const Case cases[] = {
      {"not JSON", "/jobs", "{", 400},
      {"no type", "/jobs", "{}", 400},
      {"variables not an object", "/jobs", R"({"type":"t","variables":[1]})", 400},
      {"variables as a JSON text", "/jobs", R"({"type":"t","variables":"{\"a\":1}"})", 200},
      {"inject unknown rpc", "/inject", R"({"rpc":"Nope","code":14})", 400},
      {"inject", "/inject", R"({"rpc":"Topology","code":14,"count":1})", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want) << r->body;
  }
  // No job has key 12345 after the cases above, so the lookup answers 404.
  EXPECT_EQ(http.Get("/jobs/12345")->status, 404);
}

TEST(TokenEndpointTest, IssuesNumberedTokensToTheRightClient) {
  std::vector<std::string> issued;
  std::mutex mu;
  // The callback appends to `issued` under `mu`, which the final check takes as well.
  auto t = TokenEndpoint::Start({.client_id = "id", .client_secret = "secret", .expires_in_seconds = 5},
                                [&](const std::string& a) {
                                  std::lock_guard lock(mu);
                                  issued.push_back(a);
                                });
  ASSERT_TRUE(t) << t.error().Text();
  httplib::Client http("127.0.0.1", (*t)->port());
  struct Case {
    std::string name, body;
    int want;
  };
  const Case cases[] = {
      {"right client", "client_id=id&client_secret=secret&audience=a&grant_type=client_credentials", 200},
      {"wrong secret", "client_id=id&client_secret=nope&audience=a&grant_type=client_credentials", 401},
      {"wrong grant", "client_id=id&client_secret=secret&audience=a&grant_type=password", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http.Post("/oauth/token", c.body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want);
    if (c.want == 200) {
      // Only this case succeeds, so the token number stays at 1 and the callback sees it with its
      // Bearer prefix.
      EXPECT_EQ(r->body, R"({"access_token":"token-1","expires_in":5,"token_type":"Bearer"})");
    }
  }
  // requests() counts the refused requests too, and forms() keeps the parsed fields of each
  // request, the first at index 0.
  EXPECT_EQ((*t)->requests(), 3);
  EXPECT_EQ((*t)->forms().at(0).at("audience"), "a");
  std::lock_guard lock(mu);
  EXPECT_EQ(issued, (std::vector<std::string>{"Bearer token-1"}));
}

}  // namespace
}  // namespace dravik::stand_ins::gateway
