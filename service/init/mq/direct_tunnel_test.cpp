// DirectTunnel against a broker of the test's own: an echo server on a loopback port.
#include "service/init/mq/internal/direct_tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "tests/mocks/mq/mq_testing.h"

namespace dravik::service::mq::internal {
namespace {

// What paho sends, and what it needs back.
constexpr std::string_view kRequest = "CONNECT 127.0.0.1:1883 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

int Listen(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  *port = ntohs(a.sin_port);
  return fd;
}

// A blocking loopback connection; a read waits 5 s at most, so a broken tunnel fails the
// test instead of hanging it.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval five{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

int PortOf(const DirectTunnel& t) { return std::atoi(t.url().c_str() + t.url().rfind(':') + 1); }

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

// Whether the peer has closed: a read ends without data.
bool Closed(int fd) {
  char c = 0;
  return ::recv(fd, &c, 1, 0) == 0;
}

// Echoes one connection until it closes, or closes it at once.
class Broker {
 public:
  explicit Broker(bool echo) : listener_(Listen(&port_)) {
    thread_ = std::thread([this, echo] {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      const timeval five{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
      char buf[256];
      ssize_t n = 0;
      while (echo && (n = ::recv(c, buf, sizeof buf, 0)) > 0) ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      ::close(c);
      closed_by_peer_ = echo && n == 0;
    });
  }
  ~Broker() {
    if (thread_.joinable()) {
      ::shutdown(listener_, SHUT_RDWR);  // no connection came: the accept gives up
      thread_.join();
    }
    ::close(listener_);
  }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int port() const { return port_; }
  // Waits for the server's one connection, which has come, to end: true when the other
  // side closed it.
  bool ClosedByPeer() {
    thread_.join();
    return closed_by_peer_;
  }

 private:
  int port_ = 0;
  int listener_;
  bool closed_by_peer_ = false;
  std::thread thread_;
};

// A client of `tunnel` that has sent its CONNECT request and `more` behind it.
int Requested(const DirectTunnel& tunnel, const std::string& more = "") {
  const int c = Connect(PortOf(tunnel));
  Send(c, std::string(kRequest) + more);
  return c;
}

TEST(DirectTunnelTest, AnswersTheConnectAndJoinsTheBroker) {
  Broker broker(true);
  auto tunnel = DirectTunnel::Start("127.0.0.1", broker.port());
  ASSERT_TRUE(tunnel) << tunnel.error().Text();
  EXPECT_EQ((*tunnel)->url().rfind("http://127.0.0.1:", 0), 0u) << (*tunnel)->url();
  // Bytes behind the request head reach the broker too.
  const int c = Requested(**tunnel, "early");
  EXPECT_EQ(Read(c, kEstablished.size()), kEstablished);
  EXPECT_EQ(Read(c, 5), "early");
  Send(c, std::string("\0\x10\xff", 3));
  EXPECT_EQ(Read(c, 3), std::string("\0\x10\xff", 3));
  ::close(c);
  EXPECT_TRUE(broker.ClosedByPeer());  // the client's close reaches the broker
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
    auto tunnel = DirectTunnel::Start("127.0.0.1", broker.port());
    ASSERT_TRUE(tunnel) << tunnel.error().Text();
    const int client = Requested(**tunnel);
    EXPECT_EQ(Read(client, kEstablished.size()), kEstablished);
    if (c.stop_tunnel) tunnel->reset();
    EXPECT_TRUE(Closed(client));  // as a broker's own close would: paho sees its connection lost
    ::close(client);
    EXPECT_EQ(broker.ClosedByPeer(), c.broker_stays);
  }
}

TEST(DirectTunnelTest, UnreachableBrokerIsABadGateway) {
  auto tunnel = DirectTunnel::Start("127.0.0.1", testing::UnusedPort());
  ASSERT_TRUE(tunnel) << tunnel.error().Text();
  const int c = Requested(**tunnel);
  EXPECT_EQ(Read(c, 12), "HTTP/1.1 502");
  ::close(c);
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
