// The event channel end to end: hub, listener and connections over real TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "channel_fixture.h"
#include "ws_test_client.h"

namespace {

using namespace wstest;
using testsupport::WsConnectOptions;
using testsupport::WsTestClient;

WsConnectOptions at(unsigned short port, bool compression = true) {
  WsConnectOptions o;
  o.port = port;
  o.compression = compression;
  o.caFile = CertDir() + "/cert.pem";
  return o;
}

TEST(ChannelTest, GreetsEchoesAndBroadcasts) {
  TestServer server;
  server.hub().OnConnect([](const std::shared_ptr<ws::Client>& c) {
    c->Emit("version", "1.1");
    c->On("echo", [c](const ws::Message* m) {
      if (m) c->Emit("echo", m->Data); else c->Emit("echo");
    });
  });
  server.Start();
  WsTestClient a, b;
  ASSERT_EQ(a.Connect(at(server.port())), "");
  ASSERT_EQ(b.Connect(at(server.port(), false)), "");
  EXPECT_EQ(a.Read().data, R"(kelvadro:version: "1.1")");
  EXPECT_EQ(b.Read().data, R"(kelvadro:version: "1.1")");
  ASSERT_TRUE(a.Send(R"(kelvadro:echo: {"a": [1, "<&>"]})"));
  EXPECT_EQ(a.Read().data, R"(kelvadro:echo: {"a":[1,"\u003c\u0026\u003e"]})");
  ASSERT_TRUE(server.WaitLive(2));
  server.ws()->Broadcast("shutdown");
  EXPECT_EQ(a.Read().data, "kelvadro:shutdown");
  EXPECT_EQ(b.Read().data, "kelvadro:shutdown");
}

}  // namespace
