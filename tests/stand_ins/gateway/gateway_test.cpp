/*
 * Checks GatewayStandIn end to end through real gRPC channels, mostly plain-text stubs to the
 * loopback server. Helpers build ActivateJobs requests and drain the reply stream, keeping the
 * size of each message so batching can be checked. The tests cover long polls, filtering by type
 * and count, time-outs, retries and incidents, completion, request checks, variable fetching,
 * injected failures, the bearer token and TLS.
 */
#include "tests/stand_ins/gateway/gateway.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/stand_ins/gateway/certs.h"
#include "tests/stand_ins/gateway/serve.h"

namespace dravik::stand_ins::gateway {
namespace {

using namespace std::chrono_literals;

// A failed start counts as a test failure and yields null.
std::unique_ptr<GatewayStandIn> StartOrDie(Options o = {}) {
  auto g = GatewayStandIn::Start(std::move(o));
  EXPECT_TRUE(g) << g.error().Text();
  return g ? std::move(*g) : nullptr;
}

std::unique_ptr<pb::Gateway::Stub> StubFor(const GatewayStandIn& g) {
  return pb::Gateway::NewStub(grpc::CreateChannel(g.address(), grpc::InsecureChannelCredentials()));
}

// request_timeout_ms follows the gateway: -1 looks once without waiting, 0 uses the default long
// poll.
pb::ActivateJobsRequest Request(std::string type, int max, int64_t request_timeout_ms, int64_t timeout_ms = 60'000) {
  pb::ActivateJobsRequest r;
  r.set_type(std::move(type));
  r.set_worker("test");
  r.set_timeout(timeout_ms);
  r.set_maxjobstoactivate(max);
  r.set_requesttimeout(request_timeout_ms);
  return r;
}

struct Activation {
  grpc::Status status;
  std::vector<int> per_message;  // jobs in each message
  std::vector<pb::ActivatedJob> jobs;
};

// Reads messages until the stream ends, so `jobs` holds the whole batch. The ten-second deadline
// bounds a poll that never ends.
Activation Activate(pb::Gateway::Stub& stub, const pb::ActivateJobsRequest& r, const std::string& authorization = "") {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  if (!authorization.empty()) ctx.AddMetadata("authorization", authorization);
  Activation a;
  auto reader = stub.ActivateJobs(&ctx, r);
  pb::ActivateJobsResponse m;
  while (reader->Read(&m)) {
    a.per_message.push_back(m.jobs_size());
    for (const auto& j : m.jobs()) a.jobs.push_back(j);
  }
  a.status = reader->Finish();
  return a;
}

grpc::Status Complete(pb::Gateway::Stub& stub, int64_t key, std::string variables) {
  grpc::ClientContext ctx;
  pb::CompleteJobRequest r;
  r.set_jobkey(key);
  r.set_variables(std::move(variables));
  pb::CompleteJobResponse out;
  return stub.CompleteJob(&ctx, r, &out);
}

grpc::Status Fail(pb::Gateway::Stub& stub, int64_t key, int32_t retries, std::string message, int64_t backoff_ms = 0) {
  grpc::ClientContext ctx;
  pb::FailJobRequest r;
  r.set_jobkey(key);
  r.set_retries(retries);
  r.set_errormessage(std::move(message));
  r.set_retrybackoff(backoff_ms);
  pb::FailJobResponse out;
  return stub.FailJob(&ctx, r, &out);
}

grpc::Status Topology(pb::Gateway::Stub& stub, const std::string& authorization = "") {
  grpc::ClientContext ctx;
  if (!authorization.empty()) ctx.AddMetadata("authorization", authorization);
  pb::TopologyResponse out;
  return stub.Topology(&ctx, pb::TopologyRequest(), &out);
}

// Waiting for one poll in flight makes sure the job is created while the poll sleeps, not before
// it starts.
TEST(GatewayStandInTest, LongPollHandsOutAJobCreatedWhileItWaits) {
  auto g = StartOrDie();
  auto stub = StubFor(*g);
  auto pending = std::async(std::launch::async, [&] { return Activate(*stub, Request("t", 5, 5'000)); });
  ASSERT_TRUE(GatewayStandIn::WaitFor([&] { return g->ActivationsInFlight() == 1; }, 5s));
  const int64_t key = g->CreateJob({.type = "t"});
  const Activation a = pending.get();
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  ASSERT_EQ(a.jobs.size(), 1u);
  EXPECT_EQ(a.jobs[0].key(), key);
  EXPECT_EQ(a.jobs[0].worker(), "test");
  EXPECT_EQ(g->GetJob(key)->state, JobState::kActivated);
}

// The cases share the store: max 2 takes two of the three "t" jobs, then max 5 finds one left,
// then none. The "other" job is never taken.
TEST(GatewayStandInTest, HonoursMaxJobsToActivateAndType) {
  auto g = StartOrDie();
  auto stub = StubFor(*g);
  for (int i = 0; i < 3; ++i) g->CreateJob({.type = "t"});
  g->CreateJob({.type = "other"});
  struct Case {
    int max;
    size_t want;
  };
  for (const Case& c : {Case{2, 2}, Case{5, 1}, Case{5, 0}}) {
    SCOPED_TRACE(c.max);
    const Activation a = Activate(*stub, Request("t", c.max, -1));
    ASSERT_TRUE(a.status.ok());
    EXPECT_EQ(a.jobs.size(), c.want);
  }
}

// The first case waits 50 ms and finds nothing. The second looks once.
TEST(GatewayStandInTest, EmptyPollEndsWithNoMessage) {
  auto g = StartOrDie();
  auto stub = StubFor(*g);
  struct Case {
    std::string name;
    int64_t request_timeout;
  };
  for (const Case& c : {Case{"long poll runs out", 50}, Case{"no long poll", -1}}) {
    SCOPED_TRACE(c.name);
    const Activation a = Activate(*stub, Request("t", 5, c.request_timeout));
    EXPECT_TRUE(a.status.ok());
    EXPECT_TRUE(a.per_message.empty());
  }
  const auto calls = g->ActivateCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].messages, 0);
  EXPECT_EQ(calls[0].code, 0);
}

// Five jobs at two per message give 2, 2 and 1.
TEST(GatewayStandInTest, SplitsABatchOverSeveralMessages) {
  Options o;
  o.max_jobs_per_message = 2;
  auto g = StartOrDie(o);
  auto stub = StubFor(*g);
  for (int i = 0; i < 5; ++i) g->CreateJob({.type = "t"});
  const Activation a = Activate(*stub, Request("t", 32, 1'000));
  ASSERT_TRUE(a.status.ok());
  EXPECT_EQ(a.per_message, (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(g->ActivateCalls().at(0).messages, 3);
}

// The first activation's 50 ms time-out lets the second poll, with five seconds to wait, take the
// same job after NextChange wakes it, so the job counts two activations.
TEST(GatewayStandInTest, TimedOutJobIsHandedOutAgain) {
  auto g = StartOrDie();
  auto stub = StubFor(*g);
  const int64_t key = g->CreateJob({.type = "t"});
  ASSERT_EQ(Activate(*stub, Request("t", 1, -1, /*timeout_ms=*/50)).jobs.size(), 1u);
  // The long poll wakes when the job's time-out ends.
  const Activation again = Activate(*stub, Request("t", 1, 5'000));
  ASSERT_EQ(again.jobs.size(), 1u);
  EXPECT_EQ(again.jobs[0].key(), key);
  EXPECT_EQ(g->GetJob(key)->activations, 2);
}

// A 60-second back-off keeps the failed job out of the next look, and failing "u" with 0 retries
// makes an incident. The case statuses are taken as the array is built, in order. Key 1 lies below
// every key CreateJob hands out, so it is unknown.
TEST(GatewayStandInTest, FailJobRetriesBackOffAndIncident) {
  auto g = StartOrDie();
  auto stub = StubFor(*g);
  const int64_t key = g->CreateJob({.type = "t", .retries = 3});
  ASSERT_EQ(Activate(*stub, Request("t", 1, -1)).jobs.size(), 1u);
  ASSERT_TRUE(Fail(*stub, key, 2, "first", /*backoff_ms=*/60'000).ok());
  EXPECT_EQ(g->GetJob(key)->retries, 2);
  EXPECT_EQ(g->GetJob(key)->retry_back_off_ms, 60'000);
  EXPECT_TRUE(Activate(*stub, Request("t", 1, -1)).jobs.empty()) << "still backing off";

  const int64_t other = g->CreateJob({.type = "u", .retries = 1});
  ASSERT_EQ(Activate(*stub, Request("u", 1, -1)).jobs.at(0).retries(), 1);
  ASSERT_TRUE(Fail(*stub, other, 0, "no more").ok());
  const Job j = *g->GetJob(other);
  EXPECT_EQ(j.state, JobState::kIncident);
  EXPECT_EQ(j.error_message, "no more");
  EXPECT_TRUE(Activate(*stub, Request("u", 1, 50)).jobs.empty()) << "an incident is not handed out";

  struct Case {
    std::string name;
    grpc::Status status;
    grpc::StatusCode want;
  };
  const Case cases[] = {
      {"fail an incident", Fail(*stub, other, 0, "x"), grpc::StatusCode::FAILED_PRECONDITION},
      {"complete an incident", Complete(*stub, other, "{}"), grpc::StatusCode::FAILED_PRECONDITION},
      {"fail an unknown job", Fail(*stub, 1, 0, "x"), grpc::StatusCode::NOT_FOUND},
      {"complete an unknown job", Complete(*stub, 1, "{}"), grpc::StatusCode::NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.error_code(), c.want);
  }
}

// The refused "[1]" leaves a activated, so the next complete succeeds. An empty text is accepted
// for b. Completing a again gives NOT_FOUND. All four calls are recorded, refused or not.
TEST(GatewayStandInTest, CompleteJobTakesOneJsonObject) {
  auto g = StartOrDie();
  auto stub = StubFor(*g);
  const int64_t a = g->CreateJob({.type = "t"});
  const int64_t b = g->CreateJob({.type = "t"});
  ASSERT_EQ(Activate(*stub, Request("t", 2, -1)).jobs.size(), 2u);
  EXPECT_EQ(Complete(*stub, a, "[1]").error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  ASSERT_TRUE(Complete(*stub, a, R"({"x":1})").ok());
  ASSERT_TRUE(Complete(*stub, b, "").ok());
  EXPECT_EQ(g->GetJob(a)->completed_variables, R"({"x":1})");
  EXPECT_EQ(g->GetJob(a)->state, JobState::kCompleted);
  EXPECT_EQ(Complete(*stub, a, "{}").error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(g->CompleteCalls().size(), 4u);
}

// Each case breaks exactly one rule of ActivateJobs.
TEST(GatewayStandInTest, RefusesBadActivations) {
  auto g = StartOrDie();
  auto stub = StubFor(*g);
  struct Case {
    std::string name;
    pb::ActivateJobsRequest r;
  };
  pb::ActivateJobsRequest no_worker = Request("t", 1, -1);
  no_worker.set_worker("");
  const Case cases[] = {{"blank type", Request("", 1, -1)},
                        {"blank worker", no_worker},
                        {"no job time-out", Request("t", 1, -1, 0)},
                        {"no jobs wanted", Request("t", 0, -1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Activate(*stub, c.r).status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
}

// Only c and a are asked for, so b is left out.
TEST(GatewayStandInTest, FetchesTheNamedVariables) {
  auto g = StartOrDie();
  auto stub = StubFor(*g);
  g->CreateJob({.type = "t", .variables = R"({"a":1,"b":2,"c":3})"});
  pb::ActivateJobsRequest r = Request("t", 1, -1);
  r.add_fetchvariable("c");
  r.add_fetchvariable("a");
  EXPECT_EQ(Activate(*stub, r).jobs.at(0).variables(), R"({"a":1,"c":3})");
}

// A count of 2 refuses exactly two calls. The refused activation is still recorded, with its code.
TEST(GatewayStandInTest, InjectedStatusCodes) {
  auto g = StartOrDie();
  auto stub = StubFor(*g);
  g->InjectFailures(Rpc::kTopology, grpc::StatusCode::UNAVAILABLE, 2);
  EXPECT_EQ(Topology(*stub).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Topology(*stub).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(Topology(*stub).ok());
  g->InjectFailures(Rpc::kActivateJobs, grpc::StatusCode::RESOURCE_EXHAUSTED, 1);
  EXPECT_EQ(Activate(*stub, Request("t", 1, -1)).status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(g->ActivateCalls().at(0).code, grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST(GatewayStandInTest, BearerTokenCheck) {
  auto g = StartOrDie();
  auto stub = StubFor(*g);
  g->RequireAuthorization("Bearer good");
  struct Case {
    std::string name, authorization;
    grpc::StatusCode want;
  };
  const Case cases[] = {{"none", "", grpc::StatusCode::UNAUTHENTICATED},
                        {"another token", "Bearer bad", grpc::StatusCode::UNAUTHENTICATED},
                        {"the token", "Bearer good", grpc::StatusCode::OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Topology(*stub, c.authorization).error_code(), c.want);
  }
  // The last recorded call is the accepted one, with its header kept as sent.
  EXPECT_EQ(g->TopologyCalls().back().authorization, "Bearer good");
}

// The server's certificate verifies only against the CA of its own set. A second set's CA fails
// the handshake, and a plain-text client gets UNAVAILABLE.
TEST(GatewayStandInTest, ServesTls) {
  auto certs = MakeTestCertificates(testing::TempDir());
  ASSERT_TRUE(certs) << certs.error().Text();
  Options o;
  o.tls = certs->identity;
  auto g = StartOrDie(o);
  const std::string ca_pem = ReadFile(certs->ca_path).value_or("");
  struct Case {
    std::string name, roots;
    bool ok;
  };
  // Some other CA: a certificate of the set that signed nothing.
  auto others = MakeTestCertificates(testing::TempDir());
  ASSERT_TRUE(others);
  const std::string other_pem = ReadFile(others->ca_path).value_or("");
  for (const Case& c : {Case{"the CA", ca_pem, true}, Case{"another CA", other_pem, false}}) {
    SCOPED_TRACE(c.name);
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = c.roots;
    auto stub = pb::Gateway::NewStub(grpc::CreateChannel(g->address(), grpc::SslCredentials(ssl)));
    EXPECT_EQ(Topology(*stub).ok(), c.ok);
  }
  auto plain = StubFor(*g);
  EXPECT_EQ(Topology(*plain).error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace dravik::stand_ins::gateway
