#include "tests/stand_ins/platform/platform.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace dravik::stand_ins::platform {
namespace {

TEST(PlatformStandInTest, RefusesAWrongTokenAndServesTheCannedReplies) {
  auto started = PlatformStandIn::Start({.port = 0, .token = "t1", .observer = {}});
  ASSERT_TRUE(started) << started.error().Text();
  PlatformStandIn& p = **started;
  httplib::Client http("127.0.0.1", p.port());

  // Serve checks the token before looking up the path and records the request either way, so this
  // is the first of the five requests.
  auto refused = http.Get("/warning/warning?archive=false", {{"Authorization", "Bearer t2"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(p.Refused(), 1);

  const httplib::Headers ok{{"Authorization", "Bearer t1"}, {"X-Request-Project", "p1"}};
  p.SetReply(kExtPrefix, {200, "[1]"});
  // Serve looks up the whole path before it falls back to kExtPrefix, so t9 gets this reply and
  // any other worksheet gets "[1]".
  p.SetReply(std::string(kExtPrefix) + "t9", {500, R"({"message":"down"})"});
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{{"/ext/ext/any", 200, "[1]"},
                                         {"/ext/ext/t9", 500, R"({"message":"down"})"},
                                         {"/core/nothing", 404, R"({"message":"no such path"})"}}) {
    SCOPED_TRACE(c.path);
    auto got = http.Get(c.path.c_str(), ok);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
  }
  auto posted = http.Post("/core/data/query", ok, "[{}]", "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);

  const auto requests = p.Requests();
  // Five requests: the refused GET, the three cases and the POST.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].params.at("archive"), "false");
  EXPECT_EQ(requests[4].method, "POST");
  EXPECT_EQ(requests[4].body, "[{}]");
  EXPECT_EQ(requests[4].project, "p1");
}

TEST(PlatformStandInTest, SlowBrokenAndClosedReplies) {
  auto started = PlatformStandIn::Start({.port = 0, .token = "t1", .observer = {}});
  ASSERT_TRUE(started) << started.error().Text();
  PlatformStandIn& p = **started;
  const httplib::Headers ok{{"Authorization", "Bearer t1"}};

  // "[1" is not valid JSON and is sent unchanged; the delay is slept after the lock is released.
  p.SetReply(kWarningPath,
             {.status = 200, .body = "[1", .delay = std::chrono::milliseconds(300), .close_connection = false});
  httplib::Client http("127.0.0.1", p.port());
  const auto start = std::chrono::steady_clock::now();
  auto slow = http.Get(kWarningPath, ok);
  ASSERT_TRUE(slow);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(slow->status, 200);
  EXPECT_EQ(slow->body, "[1");

  p.SetReply(kNodePath, {.status = 200, .body = "[]", .delay = {}, .close_connection = true});
  httplib::Client other("127.0.0.1", p.port());
  auto closed = other.Get(kNodePath, ok);
  // The headers come, but the connection ends before the chunked body, so the client reports
  // failure; the request is still recorded, which makes two.
  EXPECT_FALSE(closed);
  EXPECT_EQ(p.Requests().size(), 2u);
}

// Asks `port` on 127.0.0.1 for one reply and reads until the server closes, so that the
// server's side of the connection is the one left in TIME-WAIT. Whether the reply came.
bool ReadUntilTheServerCloses(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    // "Connection: close" makes the server close after replying, and reading to end of stream
    // leaves the server as the side that closes first.
    const std::string request = "GET /core/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof(buf))) > 0) reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // No token is sent, so the reply must start with 401 before any path is looked up.
  return reply.rfind("HTTP/1.1 401", 0) == 0;
}

// A stand-in started again on its port binds it at once, although the connection that the
// last one closed waits in TIME-WAIT there; a port that a stand-in holds is refused.
TEST(PlatformStandInTest, StartsAgainAtOnceOnItsPortAndRefusesAHeldOne) {
  auto first = PlatformStandIn::Start({.port = 0, .token = "t1", .observer = {}});
  ASSERT_TRUE(first) << first.error().Text();
  const int port = (*first)->port();
  ASSERT_TRUE(ReadUntilTheServerCloses(port));
  first->reset();
  // SO_REUSEADDR lets this bind succeed despite the TIME-WAIT connection.
  auto again = PlatformStandIn::Start({.port = port, .token = "t1", .observer = {}});
  ASSERT_TRUE(again) << again.error().Text();
  // `again` still listens here, and SO_REUSEADDR without SO_REUSEPORT refuses a second listener.
  auto held = PlatformStandIn::Start({.port = port, .token = "t1", .observer = {}});
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().Text(), "platform stand-in: cannot listen on 127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace dravik::stand_ins::platform
