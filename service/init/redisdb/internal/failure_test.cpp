/*
 * Table tests pin down the retry and redirection rules and the identity of Nil(); each row runs
 * under SCOPED_TRACE with its name, so a failure reports which row broke.
 */
#include "service/init/redisdb/internal/failure.h"

#include <gtest/gtest.h>

#include "service/context/context.h"
#include "service/init/redisdb/client.h"

namespace dravik::service::redisdb::internal {
namespace {

// Only the dial, I/O and time-out kinds and the three busy replies retry; a MOVED reply, a pool
// time-out, a closed client, Nil() and a context deadline do not, either because KindOf finds no
// kind or because they fall to the default branch.
TEST(IsRetryableTest, TransportAndBusyRepliesOnly) {
  struct Case {
    std::string name;
    Error err;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"dial", MakeFailure(FailureKind::kDial, "dial tcp 127.0.0.1:1: connect: connection refused"), true},
      {"broken connection", MakeFailure(FailureKind::kIO, "redis x: server closed the connection"), true},
      {"time-out", MakeFailure(FailureKind::kTimeout, "redis x: i/o timeout"), true},
      {"loading", ServerError("LOADING Redis is loading the dataset in memory"), true},
      {"try again", ServerError("TRYAGAIN Multiple keys request during rehashing of slot"), true},
      {"cluster down", ServerError("CLUSTERDOWN The cluster is down"), true},
      {"wrong type", ServerError("WRONGTYPE Operation against a key holding the wrong kind of value"), false},
      {"wrong password", ServerError("WRONGPASS invalid username-password pair or user is disabled."), false},
      {"moved is a redirection, not a retry", ServerError("MOVED 1 127.0.0.1:2"), false},
      {"protocol", MakeFailure(FailureKind::kProtocol, "redis x: protocol error: bad"), false},
      {"pool time-out", MakeFailure(FailureKind::kPoolTimeout, "redis: connection pool timeout"), false},
      {"closed", ClosedError(), false},
      {"nil", Nil(), false},
      {"context", ErrDeadlineExceeded(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRetryable(c.err), c.retryable);
  }
}

TEST(AsRedirectTest, MovedAndAsk) {
  struct Case {
    std::string name;
    Error err;
    std::optional<Redirect> want;
  };
  // ":6380" comes back as written, since joining the asked host onto it is left to the executor;
  // "MOVED 1 " parses its slot but has an empty address and is rejected; an I/O failure with
  // redirect text is not a server reply.
  const std::vector<Case> cases = {
      {"moved", ServerError("MOVED 3999 127.0.0.1:6381"), Redirect{false, 3999, "127.0.0.1:6381"}},
      {"ask", ServerError("ASK 12182 127.0.0.1:17003"), Redirect{true, 12182, "127.0.0.1:17003"}},
      {"port only", ServerError("MOVED 1 :6380"), Redirect{false, 1, ":6380"}},
      {"other reply", ServerError("ERR unknown command"), std::nullopt},
      {"bad slot", ServerError("MOVED x 127.0.0.1:1"), std::nullopt},
      {"no address", ServerError("MOVED 1 "), std::nullopt},
      {"not a reply", MakeFailure(FailureKind::kIO, "MOVED 1 127.0.0.1:1"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = AsRedirect(c.err);
    // ASSERT_EQ ends the test when presence differs, so the fields below are read only when both
    // sides hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->ask, c.want->ask);
    EXPECT_EQ(got->slot, c.want->slot);
    EXPECT_EQ(got->addr, c.want->addr);
  }
}

TEST(NilTest, IsItsOwnValue) {
  EXPECT_EQ(Nil().Text(), "redis: nil");
  EXPECT_TRUE(Nil().Is(Nil()));
  // Nil is matched by identity, not text: a plain error with the same text is not Nil, while one
  // wrapped with a stack still is.
  EXPECT_FALSE(errors::Plain("redis: nil").Is(Nil()));
  EXPECT_TRUE(errors::WithStack(Nil()).Is(Nil()));
}

}  // namespace
}  // namespace dravik::service::redisdb::internal
