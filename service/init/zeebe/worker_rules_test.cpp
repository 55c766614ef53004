/*
 * Checks the worker's pure rules and the connection helpers without a running gateway: the option
 * defaults, the activation threshold, the back-off step, which gRPC codes back off, how a gRPC
 * status becomes an Error, the channel arguments built from ClientSettings and the CA file check
 * in the credentials. Each table test runs its cases under SCOPED_TRACE, so a failure names the
 * case that broke.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "service/init/zeebe/client.h"
#include "service/init/zeebe/internal/connection.h"
#include "service/init/zeebe/worker.h"

namespace dravik::service::zeebe {
namespace {

using std::chrono::milliseconds;

// Pins every default the header promises. The threshold is derived, not stored: 0.3 × 32 = 9.6,
// which rounds to 10.
TEST(JobWorkerOptionsTest, DefaultsOfTheEngineClient) {
  const JobWorkerOptions o;
  EXPECT_EQ(o.worker_name, "default");
  EXPECT_EQ(o.max_jobs_active, 32);
  EXPECT_EQ(ActivationThreshold(o), 10);
  EXPECT_EQ(o.concurrency, 4);
  EXPECT_EQ(o.poll_interval, milliseconds(100));
  EXPECT_EQ(o.job_timeout, milliseconds(300'000));
  EXPECT_EQ(o.request_timeout, milliseconds(10'000));
  EXPECT_EQ(o.request_deadline, milliseconds(20'000));
  EXPECT_EQ(o.backoff.min, milliseconds(50));
  EXPECT_EQ(o.backoff.max, milliseconds(5'000));
  EXPECT_DOUBLE_EQ(o.backoff.factor, 1.6);
  EXPECT_DOUBLE_EQ(o.backoff.jitter, 0.1);
}

TEST(ActivationThresholdTest, ThirtyPercentRounded) {
  struct Case {
    int max, want;
  };
  // 5 gives 1.5, which rounds up to 2. 1 gives 0.3, which rounds to 0, so a worker allowed one job
  // asks for more only when it holds none. 100 gives exactly 30.
  for (const Case& c : {Case{32, 10}, Case{10, 3}, Case{5, 2}, Case{1, 0}, Case{100, 30}}) {
    SCOPED_TRACE(c.max);
    JobWorkerOptions o;
    o.max_jobs_active = c.max;
    EXPECT_EQ(ActivationThreshold(o), c.want);
  }
}

TEST(NextBackoffTest, GrowsWithinBoundsAndJitters) {
  const BackoffOptions o;
  struct Case {
    std::string name;
    milliseconds current;
    double sample;
    milliseconds want;
  };
  // Traced at the defaults: 100 × 1.6 = 160, 160 × 1.6 = 256, and 256 × 1.6 = 409.6 rounds to 410.
  // 10 × 1.6 = 16 is raised to the 50 floor, and 4 000 × 1.6 = 6 400 is cut to 5 000. Jitter moves
  // the clamped value: 160 × 1.1 = 176, 160 × 0.9 = 144, 160 × 1.05 = 168. 50 × 0.9 = 45 is
  // clamped back to 50. A sample of 7 acts as 1.
  const Case cases[] = {
      {"from the poll interval", milliseconds(100), 0, milliseconds(160)},
      {"again", milliseconds(160), 0, milliseconds(256)},
      {"and again", milliseconds(256), 0, milliseconds(410)},
      {"below the floor", milliseconds(10), 0, milliseconds(50)},
      {"at the ceiling", milliseconds(4'000), 0, milliseconds(5'000)},
      {"stays at the ceiling", milliseconds(5'000), 0, milliseconds(5'000)},
      {"jitter up 10 %", milliseconds(100), 1, milliseconds(176)},
      {"jitter down 10 %", milliseconds(100), -1, milliseconds(144)},
      {"jitter half way", milliseconds(100), 0.5, milliseconds(168)},
      {"jitter never below the floor", milliseconds(10), -1, milliseconds(50)},
      {"jitter never above the ceiling", milliseconds(5'000), 1, milliseconds(5'000)},
      {"a sample out of range counts as its bound", milliseconds(100), 7, milliseconds(176)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextBackoff(o, c.current, c.sample), c.want);
  }
}

// Each grpc::StatusCode converts to the int that BacksOff takes. Only the three codes named in the
// header return true; a deadline, authentication, argument or cancel error does not, and neither
// does OK.
TEST(BacksOffTest, OnlyOverloadAndOutage) {
  struct Case {
    grpc::StatusCode code;
    bool want;
  };
  const Case cases[] = {
      {grpc::StatusCode::RESOURCE_EXHAUSTED, true}, {grpc::StatusCode::UNAVAILABLE, true},
      {grpc::StatusCode::INTERNAL, true},           {grpc::StatusCode::DEADLINE_EXCEEDED, false},
      {grpc::StatusCode::UNAUTHENTICATED, false},   {grpc::StatusCode::INVALID_ARGUMENT, false},
      {grpc::StatusCode::CANCELLED, false},         {grpc::StatusCode::OK, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(internal::CodeName(c.code));
    EXPECT_EQ(BacksOff(c.code), c.want);
  }
}

// The error text names the code in its readable form. RpcCode still finds the code after
// errors::Wrap adds context. A plain error has no code and gives -1. CodeName falls back to
// "Code(n)" for a number it does not know.
TEST(StatusErrorTest, ReadsLikeAGatewayError) {
  const Error e = internal::StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused"));
  EXPECT_EQ(e.Text(), "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(RpcCode(e), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(RpcCode(errors::Wrap(e, "fail job 1: ...")), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(RpcCode(errors::Plain("other")), -1);
  EXPECT_EQ(internal::CodeName(16), "Unauthenticated");
  EXPECT_EQ(internal::CodeName(17), "Code(17)");
}

// Scans the C form of the channel arguments for `key` and returns the first integer value stored
// under it. It returns nullopt when the key is absent or holds a non-integer value, which lets a
// test tell "not set" from any set number.
std::optional<int> ChannelInt(const grpc::ChannelArguments& args, const char* key) {
  const grpc_channel_args c = args.c_channel_args();
  for (size_t i = 0; i < c.num_args; ++i)
    if (std::string(c.args[i].key) == key && c.args[i].type == GRPC_ARG_INTEGER) return c.args[i].value.integer;
  return std::nullopt;
}

TEST(ChannelArgsTest, KeepAlive) {
  struct Case {
    std::string name;
    milliseconds keep_alive;
    int want;
  };
  // The setting reaches the channel unchanged, in milliseconds: 45 s by default, or any value the
  // settings carry.
  const Case cases[] = {{"default 45 s", ClientSettings{}.keep_alive, 45'000},
                        {"from the environment", milliseconds(1234), 1234}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSettings s;
    s.keep_alive = c.keep_alive;
    EXPECT_EQ(ChannelInt(internal::ChannelArgs(s), GRPC_ARG_KEEPALIVE_TIME_MS), c.want);
  }
}

// The gateway decides how large an activation may be: a job of any size it sends is taken.
TEST(ChannelArgsTest, ReceivesMessagesOfAnySize) {
  // In gRPC, -1 as the maximum receive length means no limit.
  EXPECT_EQ(ChannelInt(internal::ChannelArgs(ClientSettings{}), GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH), -1);
}

// gRPC spreads each reconnect pause by 20 %: the longest stays within the worker's own back-off.
TEST(ChannelArgsTest, ReconnectPausesStayWithinTheWorkersBackOff) {
  // ASSERT first: the argument must be set at all. 1.2 × max ≤ 5 000 requires max ≤ 4 166 ms.
  const auto max = ChannelInt(internal::ChannelArgs(ClientSettings{}), GRPC_ARG_MAX_RECONNECT_BACKOFF_MS);
  ASSERT_TRUE(max);
  EXPECT_LE(*max * 1.2, static_cast<double>(BackoffOptions{}.max.count()));
}

TEST(ChannelArgsTest, ProxyOffOnlyWhenBypassed) {
  ClientSettings s;
  // When the argument is left unset, gRPC keeps its own proxy handling; only bypass_proxy writes
  // an explicit 0.
  EXPECT_EQ(ChannelInt(internal::ChannelArgs(s), GRPC_ARG_ENABLE_HTTP_PROXY), std::nullopt);
  s.bypass_proxy = true;
  EXPECT_EQ(ChannelInt(internal::ChannelArgs(s), GRPC_ARG_ENABLE_HTTP_PROXY), 0);
}

TEST(ChannelCredentialsTest, CaFileMustBeReadable) {
  // A readable file with no PEM content, created here and removed at the end, so "unreadable" and
  // "not a certificate" are tested separately.
  const std::string not_pem = testing::TempDir() + "/not-a-certificate.txt";
  std::ofstream(not_pem) << "not a certificate\n";
  struct Case {
    std::string name;
    bool plaintext;
    std::string ca;
    bool ok;
  };
  // Plain text never looks at the CA path. An empty path means the system roots. A missing or
  // non-PEM file must fail.
  const Case cases[] = {
      {"plain text ignores the CA file", true, "/nonexistent/ca.pem", true},
      {"system roots", false, "", true},
      {"missing CA file", false, "/nonexistent/ca.pem", false},
      {"a file without a certificate", false, not_pem, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSettings s;
    s.use_plaintext = c.plaintext;
    s.ca_certificate_path = c.ca;
    auto creds = internal::ChannelCredentials(s);
    // On an unexpected failure, the error text is printed next to the mismatch.
    EXPECT_EQ(creds.has_value(), c.ok) << (creds ? "" : creds.error().Text());
  }
  std::remove(not_pem.c_str());
}

}  // namespace
}  // namespace dravik::service::zeebe
