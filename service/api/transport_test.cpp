// The transport against servers on 127.0.0.1: a scripted raw TCP server for the reply
// framings, the bounds on what a reply may hold and take, and connection reuse; and a TLS
// server with a certificate made here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "service/api/http.h"

namespace dravik::service::api::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Accepts connections on 127.0.0.1 and runs `script` on each, one thread per
// connection.
class RawServer {
 public:
  using Script = std::function<void(RawServer&, int fd)>;
  explicit RawServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++connections_;
        std::lock_guard lock(mu_);
        handlers_.emplace_back([this, fd] {
          script_(*this, fd);
          ::close(fd);
        });
      }
    });
  }
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : handlers_) t.join();
  }

  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return connections_; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // One request from `fd` (its head and a body of its Content-Length); empty
  // once the client has closed.
  std::string ReadRequest(int fd, std::string& pending) {
    for (;;) {
      if (const size_t end = pending.find("\r\n\r\n"); end != std::string::npos) {
        size_t length = 0;
        if (const size_t at = pending.find("Content-Length: "); at != std::string::npos && at < end)
          length = std::stoul(pending.substr(at + 16));
        if (pending.size() >= end + 4 + length) {
          std::string request = pending.substr(0, end + 4 + length);
          pending.erase(0, request.size());
          std::lock_guard lock(mu_);
          requests_.push_back(request);
          return request;
        }
      }
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return {};
      pending.append(buf, static_cast<size_t>(n));
    }
  }
  static void Write(int fd, std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> handlers_;
  std::vector<std::string> requests_;
};

// Serves every request on a connection with `reply`, until the client closes.
RawServer::Script Replies(std::string reply) {
  return [reply = std::move(reply)](RawServer& s, int fd) {
    std::string pending;
    while (!s.ReadRequest(fd, pending).empty()) RawServer::Write(fd, reply);
  };
}

// Serves one request with `reply`, then closes.
RawServer::Script OneReply(std::string reply) {
  return [reply = std::move(reply)](RawServer& s, int fd) {
    std::string pending;
    if (!s.ReadRequest(fd, pending).empty()) RawServer::Write(fd, reply);
  };
}

// Writes `head`, then `piece` again and again, `gap` apart, until the client goes away or
// `total` bytes of pieces are out (0: no end).
RawServer::Script Streams(std::string head, std::string piece, size_t total = 0, std::chrono::milliseconds gap = 0ms) {
  return [head = std::move(head), piece = std::move(piece), total, gap](RawServer& s, int fd) {
    std::string pending;
    if (s.ReadRequest(fd, pending).empty()) return;
    RawServer::Write(fd, head);
    for (size_t sent = 0; total == 0 || sent < total; sent += piece.size()) {
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) return;
      std::this_thread::sleep_for(gap);
    }
  };
}

// One GET of `url` within `timeout`.
ReplyResult Get(const Transport& t, const std::string& url, std::chrono::nanoseconds timeout = 5s,
                Value* result = nullptr) {
  return t.Do("GET", url, {}, nullptr, result, timeout);
}

TEST(TransportTest, ReplyFramings) {
  struct Case {
    std::string name, reply, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", 200},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1\r\n!\r\n0\r\n\r\n",
       "hello!", 200},
      {"to the end", "HTTP/1.0 200 OK\r\n\r\nall of it", "all of it", 200},
      {"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", "x", 200},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "", 204},
      {"no reason", "HTTP/1.1 500\r\nContent-Length: 0\r\n\r\n", "", 500},
  };
  Transport t({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(OneReply(c.reply));
    auto r = Get(t, server.Url());
    ASSERT_FALSE(r.error) << r.error->Text();
    EXPECT_EQ(r.reply->StatusCode, c.status);
    EXPECT_EQ(r.reply->Body, c.body);
  }
}

// Whatever a server sends, a request ends within its time-out and takes in at most the body cap.
TEST(TransportTest, RepliesThatWouldNotEndOrWouldNotFitFail) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const size_t over = kMaxReplyBody + 1;
  struct Case {
    std::string name;
    RawServer::Script script;
    std::string want;                    // in the error text
    std::chrono::seconds timeout = 60s;  // ample for 64 MiB under the sanitizers
  };
  const std::vector<Case> cases = {
      {"chunk size line without end", Streams(chunked, std::string(4096, '1')), "chunked-encoding", 1s},
      {"trickle", Streams(ok + "Content-Length: 1000000\r\n\r\n", "x", 0, 10ms), "timed out", 1s},
      {"trickled head", Streams(ok, "X-A: 1\r\n", 0, 10ms), "timed out", 1s},
      {"length above the cap", OneReply(ok + "Content-Length: " + std::to_string(over) + "\r\n\r\n"),
       "reply body larger than 67108864 bytes"},
      {"chunks above the cap", Streams(chunked, "10000\r\n" + std::string(0x10000, 'x') + "\r\n", over + 0x10000),
       "reply body larger than 67108864 bytes"},
      {"to the end above the cap", Streams("HTTP/1.0 200 OK\r\n\r\n", std::string(0x10000, 'x'), over + 0x10000),
       "reply body larger than 67108864 bytes"},
      {"many header fields", Streams(ok, "a: b\r\n", size_t{9} << 20), "response headers"},
  };
  Transport t({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.script);
    auto r = Get(t, server.Url(), c.timeout);
    ASSERT_TRUE(r.error);
    EXPECT_FALSE(r.reply);
    EXPECT_THAT(r.error->Text(), StartsWith("Get \"" + server.Url() + "\": "));
    EXPECT_THAT(r.error->Text(), HasSubstr(c.want));
  }
}

TEST(TransportTest, ABodyAtTheCapIsTakenIn) {
  const std::string body(kMaxReplyBody, 'x');
  RawServer server(OneReply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  Transport t({});
  auto r = Get(t, server.Url(), 30s);
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.reply->Body.size(), kMaxReplyBody);
}

TEST(TransportTest, ConnectionsAreKeptForTheNextExchange) {
  RawServer server(Replies("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  Transport t({});
  for (int i = 0; i < 3; ++i) {
    auto r = Get(t, server.Url());
    ASSERT_FALSE(r.error) << r.error->Text();
    EXPECT_EQ(r.reply->Body, "ok");
  }
  EXPECT_EQ(server.connections(), 1);

  // Exchanges at once each have a connection of their own.
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::atomic<int> ok{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) ok += !Get(t, server.Url()).error;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 80);
  EXPECT_LE(server.connections(), 5);
}

// A kept connection the server has closed (after its idle time, as HTTP/1.1 allows), or that
// it drops without reading the next request, is replaced: the request goes out on a new one.
TEST(TransportTest, AKeptConnectionTheServerClosedIsReplaced) {
  const auto drops_the_second = [](RawServer& s, int fd) {
    std::string pending;
    const bool first = s.connections() == 1;
    if (s.ReadRequest(fd, pending).empty()) return;
    RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    if (first) s.ReadRequest(fd, pending);
  };
  const auto closes_after_50ms = [](RawServer& s, int fd) {
    std::string pending;
    if (s.ReadRequest(fd, pending).empty()) return;
    RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    std::this_thread::sleep_for(50ms);
  };
  const Data body(std::string("x"));
  for (const auto& [name, script, pause] : std::vector<std::tuple<std::string, RawServer::Script, bool>>{
           {"closed while idle", closes_after_50ms, true}, {"dropped unread", drops_the_second, false}}) {
    SCOPED_TRACE(name);
    RawServer server(script);
    Transport t({});
    ASSERT_FALSE(Get(t, server.Url()).error);
    if (pause) std::this_thread::sleep_for(100ms);  // the server's close arrives
    auto again = t.Do("POST", server.Url(), {}, &body, nullptr, 5s);
    ASSERT_FALSE(again.error) << again.error->Text();
    EXPECT_EQ(again.reply->StatusCode, 200);
    EXPECT_EQ(server.connections(), 2);
  }
}

// A connection that switched protocols carries no further HTTP exchange.
TEST(TransportTest, ASwitchedConnectionIsNotReused) {
  const auto script = [](RawServer& s, int fd) {
    std::string pending;
    if (s.ReadRequest(fd, pending).empty()) return;
    if (s.connections() == 1) {
      RawServer::Write(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\n");
      RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged");
      return;
    }
    RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  };
  RawServer server(script);
  Transport t({});
  auto first = Get(t, server.Url());
  auto second = Get(t, server.Url());
  ASSERT_FALSE(second.error) << second.error->Text();
  EXPECT_EQ(second.reply->Body, "ok");
  EXPECT_EQ(server.connections(), 2);
  if (!first.error) {
    EXPECT_EQ(first.reply->StatusCode, 101);
  }
}

TEST(TransportTest, OnlyHttpAndHttps) {
  Transport t({});
  for (const std::string url : {"ftp://127.0.0.1/", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
    SCOPED_TRACE(url);
    auto r = Get(t, url);
    ASSERT_TRUE(r.error);
    EXPECT_THAT(r.error->Text(), HasSubstr("not supported"));
  }
}

TEST(TransportTest, ConnectToKeepsTheURLAndHost) {
  RawServer server(OneReply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  const std::string port = std::to_string(server.port());
  Transport t({"other:1:nowhere:2", "core:9000:127.0.0.1:" + port});
  auto r = Get(t, "http://core:9000/x");
  ASSERT_FALSE(r.error) << r.error->Text();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_THAT(server.Requests()[0], StartsWith("GET /x HTTP/1.1\r\nHost: core:9000\r\n"));
}

// A self-signed certificate for `san` with its key, as PEM files in `dir`.
std::pair<std::string, std::string> MakeCertificate(const std::string& dir, const std::string& name, const char* san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x, subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, key, EVP_sha256());
  const std::string cert = dir + "/" + name + ".crt", keyfile = dir + "/" + name + ".key";
  FILE* f = std::fopen(cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(keyfile.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
  return {cert, keyfile};
}

class TransportTLSTest : public ::testing::Test {
 protected:
  // The trusted certificate becomes the process's trust store before any TLS exchange reads it.
  static void SetUpTestSuite() {
    char dir[] = "/tmp/dravik-transport-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    trusted_ = MakeCertificate(dir_, "trusted", "IP:127.0.0.1");
    untrusted_ = MakeCertificate(dir_, "untrusted", "IP:127.0.0.1");
    ::setenv("SSL_CERT_FILE", trusted_.first.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no thread yet
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  struct Server {
    explicit Server(const std::pair<std::string, std::string>& cert) : https(cert.first.c_str(), cert.second.c_str()) {
      https.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
      port = https.bind_to_any_port("127.0.0.1");
      thread = std::thread([this] { https.listen_after_bind(); });
      while (!https.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~Server() {
      https.stop();
      thread.join();
    }
    httplib::SSLServer https;
    int port = 0;
    std::thread thread;
  };

  static inline std::string dir_;
  static inline std::pair<std::string, std::string> trusted_, untrusted_;
};

TEST_F(TransportTLSTest, ServesOverTLSAndChecksTheCertificate) {
  Server good(trusted_);
  Transport t({});
  const std::string url = "https://127.0.0.1:" + std::to_string(good.port) + "/hello";
  for (int i = 0; i < 2; ++i) {
    auto r = Get(t, url);
    ASSERT_FALSE(r.error) << r.error->Text();
    EXPECT_EQ(r.reply->StatusCode, 200);
    EXPECT_EQ(r.reply->Body, "hi");
  }

  // The certificate names 127.0.0.1, not localhost.
  auto wrong_name = Get(t, "https://localhost:" + std::to_string(good.port) + "/hello");
  ASSERT_TRUE(wrong_name.error);
  EXPECT_THAT(wrong_name.error->Text(), HasSubstr("certificate"));

  Server bad(untrusted_);
  auto untrusted = Get(t, "https://127.0.0.1:" + std::to_string(bad.port) + "/hello");
  ASSERT_TRUE(untrusted.error);
  EXPECT_THAT(untrusted.error->Text(), HasSubstr("certificate"));

  // A server that does not speak TLS.
  RawServer plain([](RawServer&, int fd) { RawServer::Write(fd, "HTTP/1.1 400 Bad Request\r\n\r\n"); });
  auto not_tls = Get(t, "https://127.0.0.1:" + std::to_string(plain.port()) + "/");
  ASSERT_TRUE(not_tls.error);
}

}  // namespace
}  // namespace dravik::service::api::http
