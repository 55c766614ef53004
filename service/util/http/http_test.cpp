// The HTTP layer against servers on 127.0.0.1: a scripted raw TCP server for the reply framings,
// the bounds on what a reply may hold and take, content codings and connection reuse; and a TLS
// server with a certificate made here.
#include "service/util/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include "tests/mocks/env/env_testing.h"
#include "tests/mocks/http/connect_proxy.h"
#include "tests/mocks/http/raw_server.h"

namespace dravik::service::http {
namespace {

using namespace std::chrono_literals;
using dravik::testing::ScopedEnv;
using testing::ConnectProxy;
using testing::ConnectProxyOptions;
using ::testing::HasSubstr;
using testing::MakeCertificate;
using testing::OneReply;
using testing::RawServer;
using testing::Replies;
using ::testing::StartsWith;
using testing::Streams;
using testing::TlsServer;

// A GET with a 5 s default time-out, so a server that never finishes fails the check instead of
// holding it; headers, body and body cap keep the Request defaults.
Result<Reply> Get(const Client& c, const std::string& url, std::chrono::nanoseconds timeout = 5s) {
  return c.Do({.method = "GET", .url = url, .timeout = timeout});
}

// `text` in gzip's format.
std::string Gzip(std::string_view text) {
  // Zero-initialised so that zalloc, zfree and opaque are null, which makes zlib use its own
  // allocator; deflateInit2 reads them.
  z_stream z{};
  // Window bits 15 + 16 asks zlib for the gzip wrapper (header and CRC trailer) rather than the
  // zlib one. The level only changes the size. EXPECT is used because gtest's ASSERT cannot appear
  // in a function that returns a value.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is an upper bound for this input under the settings just made, so the single
  // Z_FINISH call below has room for the whole stream.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));  // zlib's API is not const
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // With room for everything, Z_FINISH must end the stream at once; any other result means the
  // output was cut short.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Trims the slack that deflateBound left to the bytes actually written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string WithLength(const std::string& head, std::string_view body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Each way a body's end can be known: a Content-Length, chunks (one with an extension, one with
// trailers), the server closing under HTTP/1.0, a 100 before the final reply, a 204 with no body,
// and a gzip body that is handed back decoded.
TEST(HttpTest, ReplyFramings) {
  struct Case {
    std::string name, reply, body;
    int status;
  };
  const std::string gzip_ok = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n";
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", 200},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1\r\n!\r\n0\r\n\r\n",
       "hello!", 200},
      {"chunked with trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", "ok", 200},
      {"to the end", "HTTP/1.0 200 OK\r\n\r\nall of it", "all of it", 200},
      {"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", "x", 200},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "", 204},
      {"no reason", "HTTP/1.1 500\r\nContent-Length: 0\r\n\r\n", "", 500},
      {"gzip", WithLength(gzip_ok, Gzip(R"({"count":7})")), R"({"count":7})", 200},
  };
  // One Client serves every case, so each case also runs with the handles that the earlier cases
  // left in its pool.
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(OneReply(c.reply));
    auto r = Get(client, server.Url());
    // The error text is printed so a failure shows its cause.
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST(HttpTest, AsksForTheCodingsItDecodes) {
  RawServer server(OneReply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  Client client;
  ASSERT_TRUE(Get(client, server.Url()));
  ASSERT_EQ(server.Requests().size(), 1u);
  // The whole line is matched: Reply.body is decoded from exactly these four codings, and the
  // request offers them all.
  EXPECT_THAT(server.Requests()[0], HasSubstr("\r\nAccept-Encoding: deflate, gzip, br, zstd\r\n"));
}

TEST(HttpTest, TrailersAreNotKeptInTheHeader) {
  // X-A comes in the head; X-B arrives after the last chunk, as a trailer.
  RawServer server(OneReply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n0\r\nX-B: 2\r\n\r\n"));
  Client client;
  auto r = Get(client, server.Url());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->header.count("X-A"), 1u);
  EXPECT_EQ(r->header.count("X-B"), 0u);
}

// The status and fields are the final response's: an interim response's fields and the
// trailers are not the reply's.
TEST(HttpTest, TheHeadIsTheFinalResponses) {
  // Two interim responses with their own X-Interim, then a 201 that sends one name in two cases
  // and whose trailers repeat Content-Type with another value.
  RawServer server(
      OneReply("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 102 Processing\r\nX-Interim: 2\r\n\r\n"
               "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nx-multi: a\r\nX-Multi: b\r\n"
               "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Trailer: 1\r\nContent-Type: text/plain\r\n\r\n"));
  Client client;
  auto r = Get(client, server.Url());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{}");
  // x-multi and X-Multi fall under one canonical key in arrival order. Transfer-Encoding stays
  // although the body comes back decoded. Neither X-Interim nor the trailer's text/plain appear.
  const std::map<std::string, std::vector<std::string>> want = {
      {"Content-Type", {"application/json"}}, {"X-Multi", {"a", "b"}}, {"Transfer-Encoding", {"chunked"}}};
  EXPECT_EQ(r->header, want);
}

// curl holds one header line in a buffer of 100 KiB and refuses a longer one with nothing but
// "Out of memory"; the error says which limit it was.
TEST(HttpTest, AFieldLongerThanCurlTakesFailsWithItsLimit) {
  // 102400 is 100 KiB, the one-line limit that http.h gives for curl.
  const std::string want = "reply header field line of 102400 bytes or more (curl's limit for one field)";
  struct Case {
    std::string name;
    std::string head;  // without the blank line
    bool fits;
  };
  // "X-Big: " + value + CRLF: 9 bytes around the value.
  const std::vector<Case> cases = {
      {"just within", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(102399 - 9, 'b'), true},
      {"one byte more", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(102400 - 9, 'b'), false},
      {"101 KiB", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(101 << 10, 'b'), false},
      {"4 MiB", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(4 << 20, 'b'), false},
      {"in an interim response", "HTTP/1.1 100 Continue\r\nX-Big: " + std::string(101 << 10, 'b'), false},
      {"a status line", "HTTP/1.1 200 " + std::string(101 << 10, 'r'), false},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(OneReply(c.head + "\r\nContent-Length: 2\r\n\r\nok"));
    // The time-out is ample so that a multi-MiB line ends on the field limit and never on the
    // clock.
    auto r = Get(client, server.Url(), 30s);
    ASSERT_EQ(bool(r), c.fits) << (r ? "" : r.error().Text());
    if (c.fits) {
      // The stored value has no name and no CRLF: 102399 - 9 = 102390 bytes.
      EXPECT_EQ(r->header.at("X-Big").front().size(), 102399u - 9);
    } else {
      // The same exact text whether the long line is a field of the final response, a field of an
      // interim response, or the status line.
      EXPECT_EQ(r.error().Text(), want);
    }
  }
}

// Whatever a server sends, a request ends within its time-out and takes in at most the caps.
// The time-out is ample where the cap must be what ends the exchange: an error naming the cap
// shows that the layer stopped reading there.
TEST(HttpTest, RepliesThatWouldNotEndOrWouldNotFitFail) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  // One byte past the default cap: the smallest body that must fail.
  const size_t over = kMaxBody + 1;
  // 67108864 is kMaxBody (64 MiB) and 262144 is kMaxHeaderBytes (256 KiB), as the error texts
  // print them.
  const std::string body_cap = "reply body larger than 67108864 bytes";
  const std::string header_cap = "reply header fields larger than 262144 bytes";
  struct Case {
    std::string name;
    RawServer::Script script;
    std::string want;                    // the error text, or a part of it
    std::chrono::seconds timeout = 60s;  // ample for 64 MiB under the sanitizers
  };
  // The trickle cases keep bytes coming, so only the 1 s whole-exchange time-out can end them. In
  // the chunked case, "10000" is a hex chunk size equal to the 0x10000 bytes that follow. The gzip
  // body is small on the wire, so only the count of decoded bytes can trip the cap. Endless short
  // "a: b" lines stay under the per-line limit, so the header total is what ends the exchange.
  const std::vector<Case> cases = {
      {"chunk size line without end", Streams(chunked, std::string(4096, '1')), "chunked-encoding", 1s},
      {"trickle", Streams(ok + "Content-Length: 1000000\r\n\r\n", "x", 0, 10ms), "timed out", 1s},
      {"trickled head", Streams(ok, "X-A: 1\r\n", 0, 10ms), "timed out", 1s},
      {"length above the cap", OneReply(ok + "Content-Length: " + std::to_string(over) + "\r\n\r\n"), body_cap},
      {"chunks above the cap", Streams(chunked, "10000\r\n" + std::string(0x10000, 'x') + "\r\n", over + 0x10000),
       body_cap},
      {"to the end above the cap", Streams("HTTP/1.0 200 OK\r\n\r\n", std::string(0x10000, 'x'), over + 0x10000),
       body_cap},
      {"gzip that inflates above the cap",
       OneReply(WithLength(ok + "Content-Encoding: gzip\r\n", Gzip(std::string(over, '0')))), body_cap},
      {"many header fields", Streams(ok, "a: b\r\n"), header_cap},
      {"interim responses without end", Streams("", "HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\n"), header_cap},
      {"trailers without end", Streams(chunked + "2\r\nok\r\n0\r\n", "X-Trailer: " + std::string(100, 't') + "\r\n"),
       header_cap},
      {"switching protocols", Streams("HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\n\r\n", "x", 0, 10ms),
       "unexpected reply status 101 (Switching Protocols)"},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case; the Client is shared.
    RawServer server(c.script);
    auto r = Get(client, server.Url(), c.timeout);
    ASSERT_FALSE(r);
    // A substring match, since curl's texts for a bad chunk or a time-out carry more words.
    EXPECT_THAT(r.error().Text(), HasSubstr(c.want));
  }
}

// A cap equal to the 1000-byte body lets it through and 999 refuses it: the cap is inclusive, and
// the error names the caller's cap rather than kMaxBody.
TEST(HttpTest, BodyCapsAreTheCallersAndHoldAtTheirSize) {
  const std::string body(1000, 'x');
  Client client;
  for (const auto& [cap, fits] : std::vector<std::pair<size_t, bool>>{{1000, true}, {999, false}}) {
    SCOPED_TRACE(cap);
    RawServer server(OneReply(WithLength("HTTP/1.1 200 OK\r\n", body)));
    auto r = client.Do({.url = server.Url(), .timeout = 5s, .max_body = cap});
    ASSERT_EQ(bool(r), fits);
    // Compares the body on success and the error text on failure, so one line covers both
    // outcomes.
    EXPECT_EQ(fits ? r->body : r.error().Text(), fits ? body : "reply body larger than 999 bytes");
  }
}

TEST(HttpTest, ABodyAtTheCapIsTakenIn) {
  // Exactly kMaxBody bytes: the default cap is inclusive too.
  const std::string body(kMaxBody, 'x');
  RawServer server(OneReply(WithLength("HTTP/1.1 200 OK\r\n", body)));
  Client client;
  auto r = Get(client, server.Url(), 30s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body.size(), kMaxBody);
}

// curl builds a request head in a buffer of 1 MiB and says only "Out of memory" beyond it.
TEST(HttpTest, ARequestHeadTooLargeForCurlFailsWithItsSizes) {
  RawServer server(Replies("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  Client client;
  // The path alone is kMaxRequestHead bytes, so with the scheme and host in front the URL is over
  // the limit. The error gives the URL's full length and zero bytes of fields.
  const std::string long_url = server.Url("/" + std::string(kMaxRequestHead, 'q'));
  auto url = Get(client, long_url);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().Text(), "request head too large: URL " + std::to_string(long_url.size()) +
                                    " bytes, header fields 0 bytes; at most 1044480");

  // 9 << 20 is 9437184. Adding "X-Big" (5), ": " (2) and CRLF (2) gives the 9437193 the error
  // reports.
  auto field = client.Do({.url = server.Url(), .headers = {{"X-Big", std::string(9 << 20, 'h')}}, .timeout = 5s});
  ASSERT_FALSE(field);
  EXPECT_THAT(field.error().Text(), StartsWith("request head too large: URL "));
  EXPECT_THAT(field.error().Text(), HasSubstr(" bytes, header fields 9437193 bytes; at most 1044480"));

  // Just within: the request goes out.
  const std::string url_at_limit = server.Url("/" + std::string(kMaxRequestHead - server.Url("/").size(), 'q'));
  auto fits = Get(client, url_at_limit);
  ASSERT_TRUE(fits) << fits.error().Text();
  // Only this request reached the server; both refused ones failed before anything was sent.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpTest, HeadersGoOutAsGivenWithNothingOfCurlsOwn) {
  RawServer server(Replies("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  Client client({.user_agent = "ua/1"});
  // The caller's Content-Length of 99 is dropped, and the sent one is 2, from the body. An empty
  // value goes out as "X-Empty:" with nothing after the colon.
  ASSERT_TRUE(client.Do({.method = "POST",
                         .url = server.Url("/p"),
                         .headers = {{"X-One", "1"}, {"X-Empty", ""}, {"Content-Length", "99"}},
                         .body = "ab",
                         .timeout = 5s}));
  // A PUT without a body still sends Content-Length: 0.
  ASSERT_TRUE(client.Do({.method = "PUT", .url = server.Url("/e"), .timeout = 5s}));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0], StartsWith("POST /p HTTP/1.1\r\n"));
  EXPECT_THAT(requests[0], HasSubstr("\r\nUser-Agent: ua/1\r\n"));
  EXPECT_THAT(requests[0], HasSubstr("\r\nX-One: 1\r\nX-Empty:\r\n"));
  EXPECT_THAT(requests[0], HasSubstr("\r\nContent-Length: 2\r\n"));
  EXPECT_THAT(requests[0], ::testing::EndsWith("\r\n\r\nab"));
  EXPECT_THAT(requests[1], HasSubstr("\r\nContent-Length: 0\r\n"));
  for (const auto& request : requests) {
    // None of these lines, which curl can add on its own, appears in either request.
    for (const char* absent : {"Accept:", "Content-Type:", "Expect:"})
      EXPECT_THAT(request, ::testing::Not(HasSubstr(absent)));
  }

  for (const auto& [name, value, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"Bad Name", "v", "invalid header field name \"Bad Name\""},
           {"X-Split", "a\r\nX-Evil: 1", "invalid header field value for key X-Split"}}) {
    SCOPED_TRACE(name);
    auto r = client.Do({.url = server.Url(), .headers = {{name, value}}, .timeout = 5s});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), want);
  }
  // Still two requests at the server: both invalid requests failed before sending.
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(HttpTest, ConnectionsAreKeptForTheNextExchange) {
  RawServer server(Replies("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  Client client;
  for (int i = 0; i < 3; ++i) {
    auto r = Get(client, server.Url());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "ok");
  }
  // Three exchanges in a row share one kept connection.
  EXPECT_EQ(server.connections(), 1);

  // Exchanges at once each have a connection of their own.
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::atomic<int> ok{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      // Each of the 4 threads makes 20 exchanges, so 80 successes are expected.
      for (int j = 0; j < 20; ++j) ok += Get(client, server.Url()).has_value();
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 80);
  // Five allows the connection from the loop above plus one for each thread; opening one
  // connection per exchange would go far past it.
  EXPECT_LE(server.connections(), 5);
}

// A kept connection the server has closed (after its idle time, as HTTP/1.1 allows), or that
// it drops without reading the next request, is replaced: the request goes out on a new one.
TEST(HttpTest, AKeptConnectionTheServerClosedIsReplaced) {
  // Each reply names its connection: the reply's fields are those of the request sent again.
  const auto reply = [](RawServer& s) {
    // Each reply carries the count of connections seen so far, so the second reply's field shows
    // which connection answered the request that was sent again.
    return "HTTP/1.1 200 OK\r\nX-Connection: " + std::to_string(s.connections()) + "\r\nContent-Length: 0\r\n\r\n";
  };
  const auto drops_the_second = [reply](RawServer& s, int fd) {
    std::string pending;
    const bool first = s.connections() == 1;
    // An empty read means the client closed the connection without a request, so there is nothing
    // to answer.
    if (s.ReadRequest(fd, pending).empty()) return;
    RawServer::Write(fd, reply(s));
    // On the first connection, the next request is read and left unanswered: the connection is
    // dropped after the request was sent.
    if (first) s.ReadRequest(fd, pending);
  };
  const auto closes_after_50ms = [reply](RawServer& s, int fd) {
    std::string pending;
    if (s.ReadRequest(fd, pending).empty()) return;
    RawServer::Write(fd, reply(s));
    // Keeps the connection open long enough for the client to read the reply before the script
    // returns and the server closes it.
    std::this_thread::sleep_for(50ms);
  };
  for (const auto& [name, script, pause] : std::vector<std::tuple<std::string, RawServer::Script, bool>>{
           {"closed while idle", closes_after_50ms, true}, {"dropped unread", drops_the_second, false}}) {
    SCOPED_TRACE(name);
    RawServer server(script);
    Client client;
    ASSERT_TRUE(Get(client, server.Url()));
    // 100 ms is longer than the script's 50 ms, so the close has reached the client before the
    // second request.
    if (pause) std::this_thread::sleep_for(100ms);  // the server's close arrives
    // A POST with a body, so what is sent again is more than a bare GET.
    auto again = client.Do({.method = "POST", .url = server.Url(), .body = "x", .timeout = 5s});
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->header,
              (std::map<std::string, std::vector<std::string>>{{"X-Connection", {"2"}}, {"Content-Length", {"0"}}}));
    // Exactly two connections: the request went out again once, not in a loop.
    EXPECT_EQ(server.connections(), 2);
  }
}

// A connection that switched protocols carries no further HTTP exchange.
TEST(HttpTest, ASwitchedConnectionIsNotReused) {
  const auto script = [](RawServer& s, int fd) {
    std::string pending;
    if (s.ReadRequest(fd, pending).empty()) return;
    if (s.connections() == 1) {
      // A 101 followed by a 200 on the same connection. The client must fail on the 101 and must
      // not later take the forged 200 as the next request's reply.
      RawServer::Write(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\n");
      RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged");
      return;
    }
    RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  };
  RawServer server(script);
  Client client;
  EXPECT_FALSE(Get(client, server.Url()));
  auto second = Get(client, server.Url());
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->body, "ok");
  // The second request is answered "ok" on a new connection.
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpTest, OnlyHttpAndHttps) {
  Client client;
  // Each scheme other than http and https is refused with "not supported".
  for (const std::string url : {"ftp://127.0.0.1/", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
    SCOPED_TRACE(url);
    auto r = Get(client, url);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr("not supported"));
  }
}

TEST(HttpTest, ConnectToKeepsTheURLAndHost) {
  RawServer server(OneReply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  const std::string port = std::to_string(server.port());
  // The first rule matches nothing here; the second sends core:9000 to the local server.
  Client client({.connect_to = {"other:1:nowhere:2", "core:9000:127.0.0.1:" + port}});
  auto r = Get(client, "http://core:9000/x");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(server.Requests().size(), 1u);
  // Both the request line and the Host field keep the URL's own host and port.
  EXPECT_THAT(server.Requests()[0], StartsWith("GET /x HTTP/1.1\r\nHost: core:9000\r\n"));
}

TEST(HttpTest, CanonicalHeaderKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x-request-project", "X-Request-Project"},
      {"CONTENT-TYPE", "Content-Type"},
      {"accept", "Accept"},
      {"x--y", "X--Y"},
      {"x_y-z", "X_y-Z"},
      {"a b", "a b"},
      {"", ""},
      {"Request-Type", "Request-Type"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(HttpTest, ShortURL) {
  EXPECT_EQ(ShortURL("http://h/abc", 12), "http://h/abc");
  // The 13-byte URL is cut to its first 12 bytes, and the suffix gives the full length.
  EXPECT_EQ(ShortURL("http://h/abcd", 12), "http://h/abc…(13 bytes)");
  // The last three bytes are one UTF-8 character. A cut at 10 would fall inside it, so the cut
  // moves back to 9 bytes.
  EXPECT_EQ(ShortURL("http://h/\xe4\xb8\xad", 10), "http://h/…(12 bytes)");  // not inside a character
}

class HttpTLSTest : public ::testing::Test {
 protected:
  // The trusted certificate becomes the process's trust store before any TLS exchange reads it.
  static void SetUpTestSuite() {
    // certs_ is an optional so the suite can create it here and destroy it in TearDownTestSuite.
    certs_.emplace();
    ASSERT_FALSE(certs_->path().empty());
    trusted_ = certs_->Make("trusted");
    untrusted_ = certs_->Make("untrusted");
    // Only the first certificate is trusted. This is done here, before any test's Client makes a
    // TLS exchange.
    certs_->Trust(trusted_);
  }
  static void TearDownTestSuite() { certs_.reset(); }

  static inline std::optional<testing::CertificateDir> certs_;
  static inline std::pair<std::string, std::string> trusted_, untrusted_;
};

TEST_F(HttpTLSTest, ServesOverTLSAndChecksTheCertificate) {
  TlsServer good(trusted_, "/hello", "hi", "text/plain");
  Client client;
  // Twice with the same Client, so the second request runs with the handle that the first one
  // left.
  for (int i = 0; i < 2; ++i) {
    auto r = Get(client, good.Url("/hello"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hi");
  }

  // The certificate names 127.0.0.1, not localhost.
  auto wrong_name = Get(client, "https://localhost:" + std::to_string(good.port()) + "/hello");
  ASSERT_FALSE(wrong_name);
  EXPECT_THAT(wrong_name.error().Text(), HasSubstr("certificate"));

  TlsServer bad(untrusted_, "/hello", "hi", "text/plain");
  auto untrusted = Get(client, bad.Url("/hello"));
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().Text(), HasSubstr("certificate"));

  // A server that does not speak TLS.
  RawServer plain([](RawServer&, int fd) { RawServer::Write(fd, "HTTP/1.1 400 Bad Request\r\n\r\n"); });
  // A server that answers the TLS handshake with plain HTTP must fail the request.
  EXPECT_FALSE(Get(client, "https://127.0.0.1:" + std::to_string(plain.port()) + "/"));
}

// Through a proxy as the environment names it (the proxy variables that curl reads), with
// nothing on the no-proxy lists. https goes through a CONNECT tunnel: the reply is the origin's,
// whatever the proxy's own reply to CONNECT held.
class HttpProxyTest : public HttpTLSTest {
 protected:
  // Sets both proxy variables that curl reads for https and http URLs.
  void UseProxy(const std::string& url) {
    // emplace destroys any earlier ScopedEnv first, so a later call replaces the variables set by
    // an earlier one.
    https_.emplace("HTTPS_PROXY", url);
    http_.emplace("http_proxy", url);
  }

 private:
  // Clears the no-proxy lists and the other proxy variables for the fixture's lifetime, so only
  // the two that UseProxy sets can apply.
  const ScopedEnv no_proxy_{"no_proxy", std::nullopt}, no_proxy_upper_{"NO_PROXY", std::nullopt},
      https_lower_{"https_proxy", std::nullopt}, all_{"ALL_PROXY", std::nullopt}, all_lower_{"all_proxy", std::nullopt};
  std::optional<ScopedEnv> https_, http_;
};

TEST_F(HttpProxyTest, HttpsRepliesAreTheOriginsThroughATunnel) {
  const std::string json = R"({"count":0})";
  TlsServer origin(trusted_, "/api", json, "application/json; charset=utf-8");
  struct Case {
    std::string name;
    ConnectProxyOptions proxy;
    std::string userinfo;  // in the proxy URL
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 proxy", {}, ""},
      {"fields in the CONNECT reply", {.connect_lines = {"Via: 1.1 proxy", "Content-Type: text/html"}}, ""},
      {"HTTP/1.0 proxy", {.http10 = true}, ""},
      {"credentials in the proxy URL", {.credentials = "user:p%ss"}, "user:p%25ss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy proxy(c.proxy);
    UseProxy(proxy.Url(c.userinfo));
    // A Client of its own for each request: a new tunnel each time.
    for (int i = 0; i < 2; ++i) {
      // A new Client each time: the first Client's kept tunnel cannot serve the second request.
      const Client client;
      auto r = Get(client, origin.Url("/api"));
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, json);
      EXPECT_EQ(r->header.at("Content-Type"), std::vector<std::string>{"application/json; charset=utf-8"});
      // The Via field that the proxy put in its CONNECT reply does not reach the Reply.
      EXPECT_EQ(r->header.count("Via"), 0u);
    }
    EXPECT_EQ(proxy.tunnels(), 2);
    const auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first request that the proxy saw is a CONNECT to the origin's address.
    EXPECT_THAT(requests[0], StartsWith("CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n"));
  }
}

TEST_F(HttpProxyTest, OneTunnelServesTheRequestsOfOneClient) {
  TlsServer origin(trusted_, "/api", "{}", "application/json");
  ConnectProxy proxy;
  UseProxy(proxy.Url());
  const Client client;
  for (int i = 0; i < 3; ++i) {
    auto r = client.Do({.method = "POST", .url = origin.Url("/api"), .body = "{}", .timeout = 5s});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->header.at("Content-Type"), std::vector<std::string>{"application/json"});
  }
  // Three POSTs from one Client go through one tunnel on one connection to the proxy.
  EXPECT_EQ(proxy.tunnels(), 1);
  EXPECT_EQ(proxy.connections(), 1);
}

TEST_F(HttpProxyTest, AnErrorReplyThroughATunnelKeepsItsStatusAndBody) {
  // The origin answers 500 with the body "boom".
  TlsServer origin(trusted_, "/api", "boom", "text/plain", 500);
  ConnectProxy proxy;
  UseProxy(proxy.Url());
  const Client client;
  auto r = Get(client, origin.Url("/api"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "boom");
  EXPECT_EQ(r->header.at("Content-Type"), std::vector<std::string>{"text/plain"});
}

// Plain http goes to the proxy as a request in absolute form; the reply is the server's.
TEST_F(HttpProxyTest, HttpIsForwarded) {
  RawServer origin(OneReply("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
  ConnectProxy proxy({.credentials = "u:p"});
  UseProxy(proxy.Url("u:p"));
  const Client client;
  auto r = Get(client, origin.Url("/x?a=1"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.at("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(proxy.forwarded(), 1);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // The proxy receives the request line in absolute form, with the full URL.
  EXPECT_THAT(proxy.Requests()[0], StartsWith("GET " + origin.Url("/x?a=1") + " HTTP/1.1\r\n"));
  // The Basic credentials come from the proxy URL's userinfo.
  EXPECT_THAT(proxy.Requests()[0], HasSubstr("\r\nProxy-Authorization: Basic dTpw\r\n"));
  ASSERT_EQ(origin.Requests().size(), 1u);
  // The origin receives the path form, as it would without a proxy.
  EXPECT_THAT(origin.Requests()[0], StartsWith("GET /x?a=1 HTTP/1.1\r\n"));
}

// A proxy that wants credentials the URL does not give (or gives wrong) refuses the tunnel:
// the request fails; it does not pass for an empty reply. Plain http gets the proxy's 407
// as the reply.
TEST_F(HttpProxyTest, AProxyThatRefusesFailsTheRequest) {
  TlsServer origin(trusted_, "/api", "{}", "application/json");
  RawServer plain(OneReply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  struct Case {
    std::string name;
    bool close_after_407;
    std::string userinfo;
  };
  const std::vector<Case> cases = {
      {"no credentials", false, ""},
      {"no credentials, closed after the 407", true, ""},
      {"wrong credentials", false, "u:wrong"},
      {"wrong credentials, closed after the 407", true, "u:wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The proxy wants u:p; some cases also close the connection after its 407.
    ConnectProxy proxy({.credentials = "u:p", .close_after_407 = c.close_after_407});
    UseProxy(proxy.Url(c.userinfo));
    const Client client;
    auto tunnel = Get(client, origin.Url("/api"));
    ASSERT_FALSE(tunnel);
    // The refused tunnel gives this exact error, not an empty reply.
    EXPECT_EQ(tunnel.error().Text(), "CONNECT tunnel failed, response 407");
    auto forwarded = Get(client, plain.Url());
    ASSERT_TRUE(forwarded) << forwarded.error().Text();
    // Plain http is forwarded, so the proxy's 407 and its body come back as the reply.
    EXPECT_EQ(forwarded->status, 407);
    EXPECT_EQ(forwarded->body, "proxy credentials required");
    EXPECT_EQ(proxy.tunnels(), 0);
    // Both attempts were refused (the CONNECT and the forwarded GET), and no tunnel was made.
    EXPECT_EQ(proxy.refused(), 2);
  }
  // In no case did a request reach the plain origin.
  EXPECT_TRUE(plain.Requests().empty());
}

}  // namespace
}  // namespace dravik::service::http
