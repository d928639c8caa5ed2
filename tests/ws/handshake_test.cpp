// The listener and the WebSocket handshake, byte for byte over real TLS:
// plain HTTP, TLS failures, every refusal in order, the origin check, the 101
// answer, and what happens when the listener cannot start.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "channel_fixture.h"
#include "settings.h"
#include "ws_test_client.h"

namespace {

using namespace wstest;

// The site's own origin pattern, which the site and origin tests install instead of the accept-all
// pattern.
const std::string kSiteOrigin = std::string(settings::kOriginPattern);

TEST(ListenerTest, PlainHttpGetsTheFixedAnswer) {
  LogCapture log;
  TestServer server;
  server.Start();
  TlsConn plain(server.port(), /*tls=*/false);
  ASSERT_EQ(plain.error(), "");
  // A plain HTTP request on the TLS port gets a fixed HTTP/1.0 400 answer, then the connection
  // closes.
  ASSERT_TRUE(plain.Write("GET /any HTTP/1.1\r\nHost: agent.kelvadro.com\r\n\r\n"));
  bool ended = false;
  EXPECT_EQ(plain.ReadToEnd(ended),
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  EXPECT_TRUE(ended);
  // Stops the server before reading the log, so anything written during shutdown would show; the
  // log must stay empty.
  server.Stop();
  EXPECT_EQ(log.Text(), "");
}

TEST(ListenerTest, FailedTlsHandshakeIsLoggedAndDropped) {
  LogCapture log;
  TestServer server;
  server.Start();
  {
    // A client that does not trust the certificate, as a browser before "install".
    boost::asio::io_context ioc;
    // No CA file is loaded, so verifying the server's certificate fails on the client side, and
    // the server sees the handshake fail.
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    ctx.set_verify_mode(boost::asio::ssl::verify_peer);
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> client(ioc, ctx);
    client.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    boost::system::error_code ec;
    client.handshake(boost::asio::ssl::stream_base::client, ec);
    EXPECT_TRUE(ec);
  }
  EXPECT_TRUE(log.WaitFor("http: TLS handshake error from 127.0.0.1:"));
  // The line may arrive in pieces, so the test waits for its newline before counting lines.
  EXPECT_TRUE(Eventually([&] { return log.Text().ends_with("\n"); }));
  EXPECT_EQ(log.Count("\n"), 1u) << log.Text();
}

struct RefusalCase {
  const char* what;
  std::string request;
  // Any status at or above 0 produces one log line; only -1 leaves the log untouched.
  int status;  // 0: closed without an answer; -1: closed without an answer or a log line
};

// Each request fails one test of the handshake, most of them a later one too:
// the earlier test decides.
TEST(HandshakeTest, RefusalsInOrder) {
  const std::string site = "Origin: https://www.kelvadro.com\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // Joins the method, a fixed path, the version, a Host line and the given headers, then the blank
  // line that ends the request.
  auto req = [](std::string_view method, std::string_view version, std::string_view headers) {
    return std::string(method) + " /socket HTTP/" + std::string(version) + "\r\nHost: agent.kelvadro.com\r\n" +
           std::string(headers) + "\r\n";
  };
  // The cases show the order of checks: the upgrade tokens (400), then the method (405), the
  // version (400), the origin (403), the key (400), data after the request (closed without an
  // answer), and a version other than HTTP/1.x (closed without an answer or a log line).
  const RefusalCase cases[] = {
      {"plain GET, any path", "GET /some/page?q=1 HTTP/1.1\r\nHost: agent.kelvadro.com\r\n\r\n", 400},
      {"no upgrade token, wrong method too",
       req("POST", "1.1", "Connection: keep-alive\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" + key + site), 400},
      {"no Upgrade header, wrong method too",
       req("POST", "1.1", "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" + key + site), 400},
      {"POST, version 8 too",
       req("POST", "1.1", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n" + key + site), 405},
      {"version 8, refused origin too",
       req("GET", "1.1", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n" + key +
                             "Origin: https://evil.example\r\n"),
       400},
      {"refused origin, no key too",
       req("GET", "1.1", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nOrigin: https://evil.example\r\n"),
       403},
      {"no key, data after the request too",
       req("GET", "1.1", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" + site) + "\x81\x80", 400},
      {"empty key", req("GET", "1.1", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: \r\n" + site), 400},
      {"key longer than 16 bytes in base64",
       req("GET", "1.1", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZSBsb25nZXI=\r\n" + site),
       400},
      {"data after the request", UpgradeRequest() + "\x81\x80", 0},
      {"not HTTP/1.x", req("GET", "2.0", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" + key + site), -1},
  };
  LogCapture log;
  TestServer server({kSiteOrigin});
  server.Start();
  std::size_t expectedLines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsConn conn(server.port());
    ASSERT_EQ(conn.error(), "");
    ASSERT_TRUE(conn.Write(c.request));
    if (c.status >= 0) ++expectedLines;
    // Both 0 and -1 end the connection without sending a single byte.
    if (c.status <= 0) {
      bool ended = false;
      EXPECT_EQ(conn.ReadToEnd(ended), "");
      EXPECT_TRUE(ended);
    } else {
      const auto res = conn.ReadResponse();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status);
      // The body is the reason phrase followed by a newline.
      const char* reason = c.status == 400   ? "Bad Request\n"
                           : c.status == 403 ? "Forbidden\n"
                           : c.status == 405 ? "Method Not Allowed\n"
                                             : "Internal Server Error\n";
      EXPECT_EQ(res->body, reason);
      // Every answered refusal carries version 13 and the plain-text headers.
      EXPECT_EQ(res->headers.at("sec-websocket-version"), "13");
      EXPECT_EQ(res->headers.at("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->headers.at("x-content-type-options"), "nosniff");
    }
    // One "upgrade:" line per refusal, and nothing else.
    ASSERT_TRUE(Eventually([&] { return log.Count("\n") == expectedLines; })) << log.Text();
    EXPECT_EQ(log.Count(" upgrade:"), expectedLines);
  }
  // No refused request left a client in the hub.
  EXPECT_EQ(server.hub().liveCount(), 0u);
}

TEST(HandshakeTest, TokensAreListsWithoutRegardToCase) {
  TestServer server({kSiteOrigin});
  server.Start();
  // Tokens are matched without regard to case and as comma-separated lists. Repeated Connection
  // headers are combined, and a version list that includes 13 is accepted.
  const std::string variants[] = {
      "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, UPGRADE\r\nUpgrade: WebSocket\r\n"
      "Sec-WebSocket-Version: 8, 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: https://kelvadro.com\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: https://kelvadro.com\r\n\r\n",
  };
  for (const auto& v : variants) {
    TlsConn conn(server.port());
    ASSERT_TRUE(conn.Write(v));
    const auto head = conn.ReadUntil("\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << v;
  }
}

struct OriginCase {
  const char* origin;  // nullptr: no Origin header
  bool accepted;
};

// One server for the pattern list and one connection per origin. Only the status line is compared:
// 101 for accepted, 403 for refused.
void expectOrigins(const std::vector<std::string>& patterns, std::initializer_list<OriginCase> cases) {
  TestServer server(patterns);
  server.Start();
  for (const auto& c : cases) {
    const std::string name = c.origin ? c.origin : "(none)";
    TlsConn conn(server.port());
    // A null origin sends no Origin header at all; the text replaces UpgradeRequest's default
    // origin line.
    ASSERT_TRUE(conn.Write(UpgradeRequest(c.origin ? "Origin: " + std::string(c.origin) + "\r\n" : "")));
    const auto head = conn.ReadUntil("\r\n");
    ASSERT_TRUE(head) << name;
    EXPECT_EQ(*head, c.accepted ? "HTTP/1.1 101 Switching Protocols\r\n" : "HTTP/1.1 403 Forbidden\r\n") << name;
  }
}

TEST(OriginTest, SiteAndItsSubdomainsOnly) {
  LogCapture log;
  // Accepted: the site itself or any subdomain, over either scheme, with any path. Refused: a
  // missing or "null" origin, an explicit port, a host that only ends with the site's name, and
  // the site's name followed by another domain.
  expectOrigins({kSiteOrigin}, {
                                   {nullptr, false},
                                   {"null", false},
                                   {"https://www.kelvadro.com:8443", false},
                                   {"https://evilkelvadro.com", false},
                                   {"https://kelvadro.com.evil.net", false},
                                   {"https://kelvadro.com", true},
                                   {"https://www.kelvadro.com", true},
                                   {"https://a.b.kelvadro.com", true},
                                   {"http://www.kelvadro.com/path?q", true},
                               });
  // None of these origins fails to parse.
  EXPECT_EQ(log.Count("origin-parse:"), 0u);
}

TEST(OriginTest, DevelopmentPatternAcceptsEverything) {
  expectOrigins({".*"}, {{nullptr, true}, {"null", true}, {"https://x.test:1234", true}, {"http://127.0.0.1", true}});
}

TEST(OriginTest, PatternThatDoesNotCompileNeverMatches) {
  LogCapture log;
  // The pattern that fails to compile is skipped and the other still matches. Compiling it logs
  // nothing; the one line comes from the refusal.
  expectOrigins({"(unclosed", "^www\\."}, {{"https://www.other.org", true}, {"https://other.org", false}});
  ASSERT_TRUE(log.WaitFor("upgrade:"));
  EXPECT_EQ(log.Count("\n"), 1u) << log.Text();  // the refusal's "upgrade:" line only
}

TEST(OriginTest, UnparsableOriginIsLoggedAndRefused) {
  LogCapture log;
  expectOrigins({".*"}, {{"https://exa mple.com", false}});
  EXPECT_TRUE(log.WaitFor("upgrade:"));
  const std::string text = log.Text();
  const auto parse = text.find(" origin-parse:");
  ASSERT_NE(parse, std::string::npos) << text;
  // The parse failure is logged before the refusal's own line.
  EXPECT_LT(parse, text.find(" upgrade:"));
}

TEST(HandshakeTest, ExactSwitchingProtocolsAnswer) {
  const std::string plain =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  const std::string deflate =
      plain + "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n";
  const std::string tail = "Server: \r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string answer;
  };
  const std::string site = "Origin: https://www.kelvadro.com\r\n";
  // Deflate is answered when permessage-deflate appears anywhere in the offer, with its parameters
  // ignored. Its name must match exactly. The answer always asks for no context takeover on both
  // sides. An HTTP/1.0 request is still answered with HTTP/1.1 101, and a header of 40000 bytes is
  // accepted.
  const Case cases[] = {
      {"no offer", UpgradeRequest(site), plain + tail},
      {"browser offer", UpgradeRequest(site + "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"),
       deflate + tail},
      {"offer among others, parameters ignored",
       UpgradeRequest(site + "Sec-WebSocket-Extensions: x-webkit-deflate-frame, permessage-deflate; server_max_window_bits=10\r\n"),
       deflate + tail},
      {"name compared exactly", UpgradeRequest(site + "Sec-WebSocket-Extensions: Permessage-Deflate\r\n"), plain + tail},
      {"HTTP/1.0 request", UpgradeRequest(site, "GET", "1.0"), plain + tail},
      // A browser sends every cookie of the web application's domain along.
      {"many cookies", UpgradeRequest(site + "Cookie: " + std::string(40000, 'c') + "\r\n"), plain + tail},
  };
  TestServer server({kSiteOrigin});
  server.Start();
  for (const auto& c : cases) {
    TlsConn conn(server.port());
    ASSERT_TRUE(conn.Write(c.request));
    const auto head = conn.ReadUntil("\r\n\r\n");
    ASSERT_TRUE(head) << c.what;
    EXPECT_EQ(*head, c.answer) << c.what;
  }
}

TEST(ListenerTest, BindsLoopbackAddressOnly) {
  TestServer server;
  server.Start();
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.2"), server.port()}, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

TEST(ListenerTest, RestartBindsAtOnce) {
  unsigned short port = 0;
  {
    TestServer first;
    first.hub().OnConnect([](const std::shared_ptr<ws::Client>& c) {
      c->On("bye", [c](const ws::Message*) { c->Close(); });
    });
    first.Start();
    port = first.port();
    // The server closes first, so its side of the connection lingers in TIME_WAIT.
    testsupport::WsTestClient client;
    testsupport::WsConnectOptions options;
    options.port = port;
    ASSERT_EQ(client.Connect(options), "");
    ASSERT_TRUE(client.Send("kelvadro:bye"));
    EXPECT_FALSE(client.Read().ok);
  }
  ws::ListenerConfig config = TestServer::Config();
  config.port = port;
  TestServer second({".*"}, config);
  // Starting on the same port succeeds although the earlier server's side of the connection still
  // lingers.
  EXPECT_NO_THROW(second.Start());
}

TEST(ListenerDeathTest, CannotStartIsFatal) {
  // The thread-safe style runs the statement in a fresh process, so the child does not inherit the
  // busy server's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestServer busy;
  busy.Start();
  const auto hub = ws::WS::New({"kelvadro", {".*"}});
  auto cert = TestCert();
  // Under the thread-safe style the child runs this body again with a port of its own.
  const std::string where = "listen 127\\.0\\.0\\.1:[0-9]+: ";
  // Listen logs the failure and exits with code 1; the regex requires the message to end the
  // output.
  EXPECT_EXIT(ws::Listen(cert, hub, busy.port()), testing::ExitedWithCode(1), where + "Address already in use\n$");

  auto missing = cert;
  missing.CertPath = CertDir() + "/missing.pem";
  // The socket is opened before the files are read.
  EXPECT_EXIT(ws::Listen(missing, hub, busy.port()), testing::ExitedWithCode(1), where + "Address already in use\n$");
  // With a free port the missing certificate file is reached and reported.
  EXPECT_EXIT(ws::Listen(missing, hub, 0), testing::ExitedWithCode(1), "load certificate .*missing\\.pem: No such file or directory\n$");

  auto mismatched = cert;
  mismatched.KeyPath = CertDir() + "/other-key.pem";
  // A key that does not belong to the certificate is refused with its own message.
  EXPECT_EXIT(ws::Listen(mismatched, hub, 0), testing::ExitedWithCode(1), "load private key .*other-key\\.pem: key values mismatch\n$");
}

}  // namespace
