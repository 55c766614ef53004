// The client against servers on 127.0.0.1: a scripted raw TCP server for the
// reply framings, failures and connection reuse, and a TLS server with a
// certificate made here.
#include "service/util/httpc/httpc.h"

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

namespace dravik::service::httpc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Accepts connections on 127.0.0.1 and runs `script` on each, one thread per
// connection.
class RawServer {
 public:
  using Script = std::function<void(RawServer&, int fd)>;
  // Binds port 0 on loopback so the kernel picks a free port, which getsockname then reads back.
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
    // The accept loop ends when accept4 fails, which happens once the destructor shuts the
    // listener down.
    accept_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // connections_ counts accepted connections; tests compare it to tell whether the client
        // reused a connection.
        ++connections_;
        std::lock_guard lock(mu_);
        // Each connection's script runs on its own thread. The descriptor is closed when the
        // script returns, which is how a script ends a connection.
        handlers_.emplace_back([this, fd] {
          script_(*this, fd);
          ::close(fd);
        });
      }
    });
  }
  // Shutting the listener down wakes the blocked accept4, so the accept thread can be joined.
  // Handler threads must end on their own; tests declare the server before the client, so the
  // client's pooled connections close first and let Replies handlers return.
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
  // Returns a copy taken under the lock, since handler threads keep appending.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // One request from `fd` (its head and a body of its Content-Length); empty
  // once the client has closed.
  std::string ReadRequest(int fd, std::string& pending) {
    for (;;) {
      // A head is complete at its CRLF CRLF. The body length is taken from a "Content-Length: "
      // field inside the head, written exactly as the client spells it.
      if (const size_t end = pending.find("\r\n\r\n"); end != std::string::npos) {
        size_t length = 0;
        if (const size_t at = pending.find("Content-Length: "); at != std::string::npos && at < end)
          length = std::stoul(pending.substr(at + 16));
        // Bytes beyond this request stay in pending for the next request on the same connection.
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
      // Zero or an error from recv means the client closed, and the empty result tells the script
      // to stop.
      if (n <= 0) return {};
      pending.append(buf, static_cast<size_t>(n));
    }
  }
  // Loops over partial sends. MSG_NOSIGNAL keeps a client that already closed from raising SIGPIPE
  // in the test process, and any failure simply stops the writing.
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
  return [reply](RawServer& s, int fd) {
    std::string pending;
    while (!s.ReadRequest(fd, pending).empty()) RawServer::Write(fd, reply);
  };
}

// Serves one request with `reply`, then closes.
RawServer::Script OneReply(std::string reply) {
  return [reply](RawServer& s, int fd) {
    std::string pending;
    if (!s.ReadRequest(fd, pending).empty()) RawServer::Write(fd, reply);
  };
}

std::string Field(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.header)
    if (k == name) return v;
  return "<none>";
}

// Checks the exact bytes sent: the fragment dropped, escapes kept, caller fields in order, the
// Options User-Agent appended, and the caller's Content-Length replaced by the body's 7 bytes.
TEST(HttpcTest, SendsTheRequestAsGiven) {
  RawServer server(OneReply("HTTP/1.1 201 Created\r\nX-One: 1\r\nX-Two:  two  \r\nContent-Length: 2\r\n\r\nok"));
  Client client({.user_agent = "dravik-test"});
  Request req;
  req.method = "POST";
  req.url = server.Url("/a/b%2Fc?q=1#frag");
  req.header = {{"Content-Type", "application/json"}, {"X-Empty", ""}, {"Content-Length", "99"}};
  req.body = R"({"a":1})";
  auto r = client.Do(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(Field(*r, "X-Two"), "two");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0], "POST /a/b%2Fc?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\nContent-Type: application/json\r\nX-Empty: \r\nUser-Agent: dravik-test\r\n"
                                      "Content-Length: 7\r\n\r\n{\"a\":1}");
}

// Each case gets its own server and client. The interim case sends 100 Continue unasked, and the
// HEAD case declares 10 bytes yet sends none.
TEST(HttpcTest, ReplyFramings) {
  struct Case {
    std::string name, reply, method, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "GET", "hello", 200},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1\r\n!\r\n0\r\nT: x\r\n\r\n",
       "GET", "hello!", 200},
      {"to the end", "HTTP/1.0 200 OK\r\n\r\nall of it", "GET", "all of it", 200},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", "GET", "hi", 200},
      {"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", "GET", "x", 200},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "DELETE", "", 204},
      {"head", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "HEAD", "", 200},
      {"no reason", "HTTP/1.1 500\r\nContent-Length: 0\r\n\r\n", "GET", "", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(OneReply(c.reply));
    Client client;
    Request req;
    req.method = c.method;
    req.url = server.Url();
    auto r = client.Do(req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

// Each server sends one reply and then closes, so a truncated reply surfaces as an EOF error: an
// empty reply gives "EOF", and any partial one "unexpected EOF".
TEST(HttpcTest, BrokenRepliesNameWhatBroke) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Le", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "unexpected EOF"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response \"SSH-2.0-OpenSSH\""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\""},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "malformed MIME header line: no colon"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "bad Content-Length \"-1\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "http: message cannot contain multiple Content-Length headers"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "invalid byte in chunk length"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", "malformed chunked encoding"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "unexpected EOF"},
  };
  for (const auto& [reply, want] : cases) {
    SCOPED_TRACE(reply);
    RawServer server(OneReply(reply));
    Client client;
    auto r = client.Do({.url = server.Url()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), want);
  }
}

// None of these requests reach a server; each fails in validation, name lookup or connect, so one
// client serves them all. Port 1 on loopback is expected to refuse connections, and ".invalid"
// names never resolve.
TEST(HttpcTest, RequestsThatCannotGoOut) {
  Client client;
  const std::vector<std::pair<Request, std::string>> cases = {
      {{.url = "ftp://127.0.0.1/"}, "unsupported protocol scheme \"ftp\""},
      {{.url = "127.0.0.1/"}, "unsupported protocol scheme \"\""},
      {{.url = "http://127.0.0.1:0/"}, "invalid port \":0\" after host"},
      {{.url = "http://127.0.0.1:x/"}, "invalid port \":x\" after host"},
      {{.url = "http:///path"}, "no Host in request URL"},
      {{.url = "http://u:p@127.0.0.1/"}, "user info in URLs is not supported"},
      {{.url = "http://127.0.0.1/a b"}, "invalid character in URL path \"/a b\""},
      {{.method = "GET /x", .url = "http://127.0.0.1/"}, "net/http: invalid method \"GET /x\""},
      {{.url = "http://127.0.0.1/", .header = {{"X-A", "1\r\nX-B: 2"}}},
       "net/http: invalid header field value for \"X-A\""},
      {{.url = "http://127.0.0.1/", .header = {{"X A", "1"}}}, "net/http: invalid header field name \"X A\""},
      {{.url = "http://127.0.0.1:1/"}, "dial tcp 127.0.0.1:1: connect: connection refused"},
      {{.url = "http://no-such-host.invalid/"}, "dial tcp: lookup no-such-host.invalid: no such host"},
  };
  for (const auto& [req, want] : cases) {
    SCOPED_TRACE(req.url);
    auto r = client.Do(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), want);
  }
  // A rule with three parts fails to parse at construction, and Do returns that error.
  Client bad({.connect_to = {"a:1:b"}});
  EXPECT_EQ(bad.Do({.url = "http://a:1/"}).error().Text(), "invalid connect-to rule \"a:1:b\"");
}

TEST(HttpcTest, ConnectToKeepsTheURLAndHost) {
  RawServer server(OneReply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  const std::string port = std::to_string(server.port());
  // The first rule does not match and is passed over. The second sends core:9000 to the test
  // server, while the request line and Host still say core:9000.
  Client client({.connect_to = {"other:1:nowhere:2", "core:9000:127.0.0.1:" + port}});
  auto r = client.Do({.url = "http://core:9000/x"});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_THAT(server.Requests()[0], StartsWith("GET /x HTTP/1.1\r\nHost: core:9000\r\n"));

  // The empty port in this rule matches the URL's port 1234.
  Client any_port({.connect_to = {"core::127.0.0.1:" + port}});
  EXPECT_TRUE(any_port.Do({.url = "http://core:1234/"}));
}

// Three exchanges in a row share one connection.
TEST(HttpcTest, ConnectionsAreKeptForTheNextExchange) {
  RawServer server(Replies("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  Client client;
  for (int i = 0; i < 3; ++i) {
    auto r = client.Do({.url = server.Url()});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(server.connections(), 1);

  // Exchanges at once each have a connection of their own.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) ok += client.Do({.url = server.Url()}).has_value();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 80);
  // New connections are dialed only when no idle one is available, so four threads stay within a
  // few connections.
  EXPECT_LE(server.connections(), 5);
}

TEST(HttpcTest, ConnectionsThatCannotBeKept) {
  // A "Connection: close" on HTTP/1.1 and a plain HTTP/1.0 reply both keep the connection out of
  // the pool, so the second exchange dials again.
  for (const std::string reply : {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
                                  "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"}) {
    SCOPED_TRACE(reply);
    RawServer server(Replies(reply));
    Client client;
    EXPECT_TRUE(client.Do({.url = server.Url()}));
    EXPECT_TRUE(client.Do({.url = server.Url()}));
    EXPECT_EQ(server.connections(), 2);
  }
}

// StillOpen sees the pooled connection closed before it is used, so the POST goes out once, on a
// new connection, even though POST is not idempotent.
TEST(HttpcTest, AKeptConnectionTheServerClosedIsReplaced) {
  // Each connection serves one request, yet says it stays open.
  RawServer server(OneReply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  Client client;
  ASSERT_TRUE(client.Do({.url = server.Url()}));
  std::this_thread::sleep_for(50ms);  // the server's close arrives
  auto again = client.Do({.method = "POST", .url = server.Url(), .body = "x"});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.Requests().size(), 2u);  // the POST went out once
}

// The second request is written and read on the first connection, which then closes without
// answering. Sent() is true and nothing was received, so GET is retried on a new connection, while
// POST returns "EOF".
TEST(HttpcTest, ARequestLostOnAKeptConnectionGoesAgainOnlyWhenThatIsHarmless) {
  // The first connection serves one request and drops the next one unread
  // and unanswered, as a server closing an idle connection just then would.
  const auto script = [](RawServer& s, int fd) {
    std::string pending;
    // The accept thread counts a connection before starting its handler, so only the first
    // connection's handler sees 1 here.
    const bool first = s.connections() == 1;
    if (s.ReadRequest(fd, pending).empty()) return;
    RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    if (first) s.ReadRequest(fd, pending);
  };
  for (const auto& [method, again] : std::vector<std::pair<std::string, bool>>{{"GET", true}, {"POST", false}}) {
    SCOPED_TRACE(method);
    RawServer server(script);
    Client client;
    ASSERT_TRUE(client.Do({.url = server.Url()}));
    auto r = client.Do({.method = method, .url = server.Url(), .body = "x"});
    ASSERT_EQ(r.has_value(), again);
    if (!again) {
      EXPECT_EQ(r.error().Text(), "EOF");
    }
    EXPECT_EQ(server.connections(), again ? 2 : 1);
  }
}

// The server writes the given text and then holds the connection open until done is set, so the
// client runs out of time in whichever phase that text leaves it.
TEST(HttpcTest, TheDeadlineCoversTheWholeExchange) {
  std::atomic<bool> done{false};
  const auto stall = [&](std::string first) {
    return [&done, first](RawServer& s, int fd) {
      std::string pending;
      if (s.ReadRequest(fd, pending).empty()) return;
      RawServer::Write(fd, first);
      while (!done) std::this_thread::sleep_for(5ms);
    };
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\npart",
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
  };
  for (const auto& [first, want] : cases) {
    SCOPED_TRACE(want);
    done = false;
    RawServer server(stall(first));
    Client client;
    const auto start = Clock::now();
    auto r = client.Do({.url = server.Url(), .deadline = start + 200ms});
    // Set before the server is destroyed, so its handler can return and be joined.
    done = true;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), want);
  }
}

// A self-signed certificate for `san` with its key, as PEM files in `dir`.
std::pair<std::string, std::string> MakeCertificate(const std::string& dir, const std::string& name, const char* san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The value 2 means an X.509 v3 certificate, which the subjectAltName extension needs.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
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

class HttpcTLSTest : public ::testing::Test {
 protected:
  // The trusted certificate becomes the process's trust store before any
  // TLS exchange reads it.
  static void SetUpTestSuite() {
    char dir[] = "/tmp/dravik-httpc-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    trusted_ = MakeCertificate(dir_, "trusted", "IP:127.0.0.1");
    untrusted_ = MakeCertificate(dir_, "untrusted", "IP:127.0.0.1");
    ::setenv("SSL_CERT_FILE", trusted_.first.c_str(), 1);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // An httplib TLS server on a free loopback port that answers GET /hello with "hi". The
  // constructor waits until it is listening, and the destructor stops it and joins its thread.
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

TEST_F(HttpcTLSTest, ServesOverTLSAndChecksTheCertificate) {
  Server good(trusted_);
  Client client;
  const std::string url = "https://127.0.0.1:" + std::to_string(good.port) + "/hello";
  // The second pass reuses the kept TLS connection.
  for (int i = 0; i < 2; ++i) {
    auto r = client.Do({.url = url});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hi");
  }

  // The certificate names 127.0.0.1, not localhost.
  auto wrong_name = client.Do({.url = "https://localhost:" + std::to_string(good.port) + "/hello"});
  // localhost gives a different pool key and therefore a fresh handshake, where the name check
  // fails.
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().Text(), "tls: failed to verify certificate: hostname mismatch");

  // This certificate is not in SSL_CERT_FILE, so the chain check fails.
  Server bad(untrusted_);
  auto untrusted = client.Do({.url = "https://127.0.0.1:" + std::to_string(bad.port) + "/hello"});
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().Text(), StartsWith("tls: failed to verify certificate: "));

  // A server that does not speak TLS.
  RawServer plain([](RawServer&, int fd) { RawServer::Write(fd, "HTTP/1.1 400 Bad Request\r\n\r\n"); });
  // Plain HTTP text where the handshake expects a TLS record makes the handshake fail with an
  // OpenSSL error.
  auto not_tls = client.Do({.url = "https://127.0.0.1:" + std::to_string(plain.port()) + "/"});
  ASSERT_FALSE(not_tls);
  EXPECT_THAT(not_tls.error().Text(), StartsWith("tls: "));
}

}  // namespace
}  // namespace dravik::service::httpc
