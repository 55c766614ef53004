// DirectTunnel against brokers of the test's own on loopback ports: an echo server, one
// that closes at once, one that is not there and one whose connect hangs. The test's own
// clients are sockets of this process, as paho's are of the service's; other processes'
// clients come from forked children (foreign_client.h).
#include "service/init/mq/internal/direct_tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/mocks/mq/foreign_client.h"
#include "tests/mocks/mq/mq_testing.h"

namespace dravik::service::mq::internal {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kAuthenticationRequired = "HTTP/1.1 407";

using testing::ConnectLoopback;

int Listen(int* port) {
  const int fd = testing::ListenLoopback(4, port);
  EXPECT_GE(fd, 0);
  return fd;
}

int Connect(int port) { return ConnectLoopback(port); }

int PortOf(const DirectTunnel& t) { return std::atoi(t.url().c_str() + t.url().rfind(':') + 1); }

// What paho sends as Proxy-authorization for the tunnel's URL: the base64 of what stands
// between "http://" and '@'.
std::string AuthorizationOf(const DirectTunnel& t) {
  const std::string& url = t.url();
  const size_t from = url.find("//") + 2;
  const std::string credential = url.substr(from, url.find('@') - from);
  std::string out(4 * ((credential.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                   reinterpret_cast<const unsigned char*>(credential.data()),
                                                   static_cast<int>(credential.size()))));
  return "Basic " + out;
}

// paho's request, as paho 1.3.12 writes it.
std::string Request(std::string_view authorization) {
  std::string r = "CONNECT 127.0.0.1:1883 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!authorization.empty()) r.append("Proxy-authorization: ").append(authorization).append("\r\n");
  return r + "\r\n";
}

void Send(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

// `n` bytes, or fewer when the peer closes (or the read times out) first.
std::string Read(int fd, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Whether the peer closes (or resets) the connection after what it still sends, before the
// 5 s read time-out.
bool Closed(int fd) {
  char buf[256];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Takes connections one after another and echoes each until it closes, or closes each at
// once. Counts them.
class Broker {
 public:
  explicit Broker(bool echo) : listener_(Listen(&port_)) {
    thread_ = std::thread([this, echo] {
      for (;;) {
        const int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        const timeval five{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
        char buf[256];
        ssize_t n = 0;
        while (echo && (n = ::recv(c, buf, sizeof buf, 0)) > 0) ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        ::close(c);
        std::lock_guard lock(mu_);
        ended_.push_back(echo && n == 0);
        cv_.notify_all();
      }
    });
  }
  ~Broker() {
    ::shutdown(listener_, SHUT_RDWR);  // the accept gives up
    thread_.join();
    ::close(listener_);
  }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_; }
  // Waits for the first connection, which has come, to end: true when the other side
  // closed it.
  bool ClosedByPeer() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return !ended_.empty(); });
    return !ended_.empty() && ended_.front();
  }

 private:
  int port_ = 0;
  int listener_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> ended_;
  std::thread thread_;
};

// `c`, which sent "ping" behind its request with the credential, is answered and joined to
// `broker` alone: the ping comes back, and closing `c` closes the broker's connection.
void ExpectJoinedAlone(int c, Broker& broker) {
  EXPECT_EQ(Read(c, kEstablished.size()), kEstablished);
  EXPECT_EQ(Read(c, 4), "ping");
  ::close(c);
  EXPECT_TRUE(broker.ClosedByPeer());
  EXPECT_EQ(broker.accepted(), 1);
}

std::unique_ptr<DirectTunnel> StartAt(int broker_port, const DirectTunnel::Options& o = {}) {
  auto tunnel = DirectTunnel::Start("127.0.0.1", broker_port, o);
  EXPECT_TRUE(tunnel) << tunnel.error().Text();
  return tunnel ? std::move(*tunnel) : nullptr;
}

// A client of `tunnel` that has sent paho's request with the tunnel's credential and
// `more` behind it.
int Requested(const DirectTunnel& tunnel, const std::string& more = "") {
  const int c = Connect(PortOf(tunnel));
  Send(c, Request(AuthorizationOf(tunnel)) + more);
  return c;
}

TEST(DirectTunnelTest, UrlCarriesACredentialOfLettersAndDigitsOfItsOwn) {
  const auto a = StartAt(testing::UnusedPort());
  const auto b = StartAt(testing::UnusedPort());
  ASSERT_TRUE(a && b);
  const std::regex shape(R"(http://[A-Za-z0-9]+:[A-Za-z0-9]{32}@127\.0\.0\.1:[0-9]+)");
  EXPECT_TRUE(std::regex_match(a->url(), shape)) << a->url();
  EXPECT_NE(a->url().substr(0, a->url().find('@')), b->url().substr(0, b->url().find('@')));
}

TEST(DirectTunnelTest, AnswersTheConnectAndJoinsTheBroker) {
  Broker broker(true);
  auto tunnel = StartAt(broker.port());
  ASSERT_TRUE(tunnel);
  // Bytes behind the request head reach the broker too.
  const int c = Requested(*tunnel, "early");
  EXPECT_EQ(Read(c, kEstablished.size()), kEstablished);
  EXPECT_EQ(Read(c, 5), "early");
  Send(c, std::string("\0\x10\xff", 3));
  EXPECT_EQ(Read(c, 3), std::string("\0\x10\xff", 3));
  ::close(c);
  EXPECT_TRUE(broker.ClosedByPeer());  // the client's close reaches the broker
}

TEST(DirectTunnelTest, RequestWithoutTheCredentialGets407AndNoBroker) {
  Broker broker(true);
  auto tunnel = StartAt(broker.port());
  ASSERT_TRUE(tunnel);
  const std::string right = AuthorizationOf(*tunnel);
  std::string wrong_secret = right;
  wrong_secret.back() = wrong_secret.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"no Proxy-authorization", Request("")},
      {"a wrong secret of the same length", Request(wrong_secret)},
      {"the secret cut short", Request(right.substr(0, right.size() - 4))},
      {"another scheme", Request("Bearer" + right.substr(5))},
      {"the credential on another method",
       "GET http://127.0.0.1:1883/ HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-authorization: " + right + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int client = Connect(PortOf(*tunnel));
    Send(client, c.request + std::string("\x10\x0c\x00\x04MQTT", 8));  // an MQTT CONNECT's start
    EXPECT_EQ(Read(client, kAuthenticationRequired.size()), kAuthenticationRequired);
    EXPECT_TRUE(Read(client, 4096).find("\r\n\r\n") != std::string::npos);
    EXPECT_TRUE(Closed(client));
    ::close(client);
  }
  // The header's name in any case, as HTTP has it, and the right one still served.
  const int c = Connect(PortOf(*tunnel));
  Send(c, "CONNECT 127.0.0.1:1883 HTTP/1.1\r\nPROXY-AUTHORIZATION:  " + right + " \r\n\r\nping");
  ExpectJoinedAlone(c, broker);
}

TEST(DirectTunnelTest, ClientThatSendsNoWholeHeadIsClosedAtTheDeadline) {
  Broker broker(true);
  auto tunnel = StartAt(broker.port(), {.head_deadline = 200ms});
  ASSERT_TRUE(tunnel);
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {{"nothing", ""}, {"half a head", "CONNECT 127.0.0.1:1883 HTTP/1.1\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int client = Connect(PortOf(*tunnel));
    if (!c.sent.empty()) Send(client, c.sent);
    EXPECT_TRUE(Closed(client));  // within the 5 s read time-out
    ::close(client);
  }
  EXPECT_EQ(broker.accepted(), 0);
}

TEST(DirectTunnelTest, ClientsThatCameFirstDoNotDelayTheRightOne) {
  Broker broker(true);
  // A deadline far beyond the read time-out: only reading them all at once serves the last.
  auto tunnel = StartAt(broker.port(), {.head_deadline = 60s});
  ASSERT_TRUE(tunnel);
  std::vector<int> before;
  for (const std::string& sent :
       {std::string(), std::string("CONNECT 127.0.0.1:1883 HTTP/1.1\r\n"), std::string(), Request("Basic AAAA")}) {
    before.push_back(Connect(PortOf(*tunnel)));
    if (!sent.empty()) Send(before.back(), sent);
  }
  const int c = Requested(*tunnel, "ping");
  EXPECT_EQ(Read(c, kEstablished.size()), kEstablished);
  EXPECT_EQ(Read(c, 4), "ping");
  // Once joined, the others are closed.
  for (const int b : before) {
    EXPECT_TRUE(Closed(b));
    ::close(b);
  }
  ::close(c);
  EXPECT_TRUE(broker.ClosedByPeer());
}

TEST(DirectTunnelTest, TheLongestWaitingClientMakesRoom) {
  auto tunnel = StartAt(testing::UnusedPort(), {.head_deadline = 60s, .max_pending = 2});
  ASSERT_TRUE(tunnel);
  const int first = Connect(PortOf(*tunnel));
  const int second = Connect(PortOf(*tunnel));
  const int third = Connect(PortOf(*tunnel));
  EXPECT_TRUE(Closed(first));
  // The other two are still read: a request on them is answered.
  for (const int c : {second, third}) {
    Send(c, Request(""));
    EXPECT_EQ(Read(c, kAuthenticationRequired.size()), kAuthenticationRequired);
  }
  for (const int c : {first, second, third}) ::close(c);
}

TEST(DirectTunnelTest, ClientOfAnotherProcessGets407AtOnceUnread) {
  Broker broker(true);
  // A deadline far beyond the exchange's 5 s: only a close at once ends it in time.
  auto tunnel = StartAt(broker.port(), {.head_deadline = 60s});
  ASSERT_TRUE(tunnel);
  struct Case {
    const char* name;
    std::string sent;
  };
  // Even the right request is not read: the credential serves this process alone.
  const Case cases[] = {{"silent", ""}, {"the right request", Request(AuthorizationOf(*tunnel)) + "ping"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = testing::ForeignExchange(PortOf(*tunnel), c.sent);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->closed) << got->took.count() << " ms";
    EXPECT_EQ(got->reply.substr(0, kAuthenticationRequired.size()), kAuthenticationRequired);
    EXPECT_EQ(got->reply.find("\r\n\r\n"), got->reply.size() - 4) << got->reply;
  }
  // The listener still serves this process.
  ExpectJoinedAlone(Requested(*tunnel, "ping"), broker);
}

// Other processes keep 100 connections open, replacing each one closed, before and while
// this process's client comes: that client is still read and joined. A few rounds each, as
// a tunnel that lets the flood push its client out does so in some rounds only.
TEST(DirectTunnelTest, FloodOfAnotherProcessNeitherDropsNorStarvesTheRightClient) {
  struct Case {
    std::string name;
    std::string sent;
  };
  constexpr int kRounds = 10;
  std::vector<Case> cases;
  for (int round = 1; round <= kRounds; ++round) {
    cases.push_back({"silent, round " + std::to_string(round), ""});
    cases.push_back({"CONNECT without the credential, round " + std::to_string(round), Request("")});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Broker broker(true);
    auto tunnel = StartAt(broker.port());
    ASSERT_TRUE(tunnel);
    testing::Flood flood(PortOf(*tunnel), c.sent, 100);
    ASSERT_TRUE(flood.Ready(10s));
    ASSERT_TRUE(flood.Churning(10s));
    // Its connect waits for room in the listen queue, 10 s at most.
    const int client = ConnectLoopback(PortOf(*tunnel), 10s);
    ASSERT_GE(client, 0);
    Send(client, Request(AuthorizationOf(*tunnel)) + "ping");
    ExpectJoinedAlone(client, broker);
    const auto counts = flood.Stop();
    ASSERT_TRUE(counts);
    std::cout << c.name << ": the flood started " << counts->opened << " connects; the tunnel closed " << counts->closed
              << " connections\n";
    EXPECT_GE(counts->opened, 100);
  }
}

TEST(DirectTunnelTest, ListenerClosesOnceTheServiceIsJoined) {
  Broker broker(true);
  auto tunnel = StartAt(broker.port());
  ASSERT_TRUE(tunnel);
  const int c = Requested(*tunnel);
  EXPECT_EQ(Read(c, kEstablished.size()), kEstablished);
  // Closed before the answer went out: nothing more is taken.
  const int late = Connect(PortOf(*tunnel));
  EXPECT_EQ(late, -1);
  if (late >= 0) ::close(late);
  // The joined connection goes on.
  Send(c, "ping");
  EXPECT_EQ(Read(c, 4), "ping");
  ::close(c);
  EXPECT_TRUE(broker.ClosedByPeer());
  EXPECT_EQ(broker.accepted(), 1);
}

TEST(DirectTunnelTest, EitherEndClosingClosesTheOther) {
  struct Case {
    const char* name;
    bool broker_stays;  // false: the broker closes at once
    bool stop_tunnel;
  };
  const Case cases[] = {{"the broker closes", false, false}, {"the tunnel stops", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Broker broker(c.broker_stays);
    auto tunnel = StartAt(broker.port());
    ASSERT_TRUE(tunnel);
    const int client = Requested(*tunnel);
    EXPECT_EQ(Read(client, kEstablished.size()), kEstablished);
    if (c.stop_tunnel) tunnel.reset();
    EXPECT_TRUE(Closed(client));  // as a broker's own close would: paho sees its connection lost
    ::close(client);
    EXPECT_EQ(broker.ClosedByPeer(), c.broker_stays);
  }
}

TEST(DirectTunnelTest, StopsAtOnceWhateverItWaitsFor) {
  struct Case {
    const char* name;
    bool send_head;
  };
  // A client whose head is still coming, and one answered while its broker's connect hangs.
  const Case cases[] = {{"a head", false}, {"a dial", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HangingListener broker;
    auto tunnel = StartAt(broker.port(), {.head_deadline = 60s, .answer_hold = 0ms});
    ASSERT_TRUE(tunnel);
    const int client = c.send_head ? Requested(*tunnel) : Connect(PortOf(*tunnel));
    if (c.send_head) {
      EXPECT_EQ(Read(client, kEstablished.size()), kEstablished);
    }
    tunnel.reset();
    EXPECT_TRUE(Closed(client));
    ::close(client);
  }
}

TEST(DirectTunnelTest, UnreachableBrokerIsABadGateway) {
  auto tunnel = StartAt(testing::UnusedPort());
  ASSERT_TRUE(tunnel);
  const int c = Requested(*tunnel);
  EXPECT_EQ(Read(c, 12), "HTTP/1.1 502");
  ::close(c);
}

// A broker whose connect hangs past the answer's hold: the answer is 200, what the client
// sends behind it waits, and the broker's late outcome decides.
TEST(DirectTunnelTest, HangingDialIsAnsweredAndThenJoinedOrClosed) {
  struct Case {
    const char* name;
    bool broker_comes;  // false: the broker's port is closed, and the dial refused
  };
  const Case cases[] = {{"the broker comes late", true}, {"the broker refuses late", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HangingListener broker;
    auto tunnel = StartAt(broker.port(), {.answer_hold = 100ms});
    ASSERT_TRUE(tunnel);
    const int client = Requested(*tunnel, "early");
    EXPECT_EQ(Read(client, kEstablished.size()), kEstablished);
    Send(client, "late");
    if (c.broker_comes) {
      broker.Release();
      const int b = broker.Accept(10s);  // the dial's next SYN, a second or three later
      ASSERT_GE(b, 0);
      const timeval five{5, 0};
      ::setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
      EXPECT_EQ(Read(b, 9), "earlylate");
      ::close(b);
    } else {
      broker.Close();
    }
    EXPECT_TRUE(Closed(client));  // within the read time-out: the SYN comes again within 3 s
    ::close(client);
  }
}

TEST(DirectTunnelTest, NeededWhenPahoWouldReadAProxy) {
  struct Case {
    const char* name;
    std::optional<std::string> http_proxy;
    bool want;
  };
  const Case cases[] = {
      {"not set", std::nullopt, false},
      {"set", "http://127.0.0.1:9", true},
      {"set empty: paho dials no host at all", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ScopedEnv env("http_proxy", c.http_proxy);
    EXPECT_EQ(PahoTakesEnvironmentProxy(), c.want);
  }
}

}  // namespace
}  // namespace dravik::service::mq::internal
