// Connections end to end over real TLS: the inbound grammar and dispatch, the
// handler table, control frames, broadcasting, and the concurrency rules
// (a blocked handler, a peer that stops reading, resources returning to idle).
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <future>

#include <boost/json.hpp>

#include "channel_fixture.h"
#include "ws_test_client.h"

namespace {

using namespace wstest;
using testsupport::WsConnectOptions;
using testsupport::WsTestClient;

// Builds the client options for the test server. The CA file is the fixture's cert.pem, which the
// client checks the server's certificate against. The `compression` flag lets tests mix deflate
// and plain connections on one server.
WsConnectOptions at(unsigned short port, bool compression = true) {
  WsConnectOptions o;
  o.port = port;
  o.compression = compression;
  o.caFile = CertDir() + "/cert.pem";
  return o;
}

// What the handlers saw, in order, as "name -" or "name type data".
class Recorder {
 public:
  // Returns a handler that appends one entry per call. A null message records "name -". A message
  // records its type and its re-encoded data, e.g. "ev number 42". Handlers run on the server's
  // side while Calls() runs on the test thread, so the list is guarded by mu_.
  ws::messageCallback For(std::string name) {
    // The lambda captures `this`, so the Recorder must outlive every connection that holds one of
    // these handlers. The tests declare it before the server, so it is destroyed after the server.
    return [this, name = std::move(name)](const ws::Message* m) {
      std::string call = name;
      if (m) {
        call += " " + m->Type + " ";
        ws::AppendJson(call, m->Data);
      } else {
        call += " -";
      }
      const std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    };
  }
  std::vector<std::string> Calls() {
    const std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Counts the entries of a /proc folder.
std::size_t entries(const char* dir) {
  // Names starting with '.' are skipped, which drops "." and ".."; a folder that cannot be opened
  // counts as 0.
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Sets a promise when the test ends, however it ends, so that blocked handlers return.
struct Release {
  std::promise<void> promise;
  // The shared future is taken at construction, so every blocked handler can wait on it however
  // many times it is copied.
  std::shared_future<void> future = promise.get_future().share();
  // set_value throws future_error if the test already released the promise itself; the catch keeps
  // the destructor from throwing.
  ~Release() {
    try {
      promise.set_value();
    } catch (const std::future_error&) {
    }
  }
};

TEST(ChannelTest, InboundGrammarAndDispatch) {
  Recorder rec;
  LogCapture log;
  TestServer server;
  // The hook emits "hello" before it registers any handler, which is why that reply must reach the
  // client before any event's reply.
  server.hub().OnConnect([&rec](const std::shared_ptr<ws::Client>& c) {
    c->Emit("hello");
    for (const char* name : {"ev", "", "message"}) c->On(name, rec.For(name));
    c->On("probe", [c](const ws::Message*) { c->Emit("probe-ok"); });
  });
  server.Start();
  WsTestClient client;
  ASSERT_EQ(client.Connect(at(server.port())), "");

  struct Case {
    std::string text;
    const char* call;  // nullptr: no handler runs
    bool binary = false;
  };
  // Each text is the prefix, a name, and optionally ": " followed by JSON. "ev:1" has no ": ", so
  // the whole rest becomes a name nobody registered and nothing runs. Text without the exact
  // prefix, case included, goes to "message" as a string. The binary frame runs no handler and
  // logs one line instead.
  const Case cases[] = {
      {"kelvadro:", " -"},
      {"kelvadro:ev", "ev -"},
      {"kelvadro:ev:1", nullptr},  // the name is "ev:1"
      {"kelvadro:ev: null", "ev nil null"},
      {"kelvadro:ev:  {\"s\": \"a: b\"}\t ", R"(ev object {"s":"a: b"})"},
      {"kelvadro:ev: 42", "ev number 42"},
      {"kelvadro:ev: -0.5e1", "ev number -5"},
      {"kelvadro:ev: \"t\"", R"(ev string "t")"},
      {"kelvadro:ev: false", "ev boolean false"},
      {"kelvadro:ev: [true]", "ev array [true]"},
      {"kelvadro:: 5", " number 5"},
      {"kelvadro:unknown", nullptr},
      {"Kelvadro:ev", R"(message string "Kelvadro:ev")"},
      {"kelvadroev", R"(message string "kelvadroev")"},
      {"kelvadro:ev", nullptr, /*binary=*/true},
  };
  // The expected list holds only the calls that should run, in send order, since one connection's
  // messages are dispatched one after another.
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    ASSERT_TRUE(c.binary ? client.SendBinary(c.text) : client.Send(c.text)) << c.text;
    if (c.call) expected.push_back(c.call);
  }
  // The probe goes last. Its reply shows that every earlier message was dispatched, so rec.Calls()
  // can be compared without polling.
  ASSERT_TRUE(client.Send("kelvadro:probe"));
  // What the connect hook sent comes first, although events were already on their way.
  EXPECT_EQ(client.Read().data, "kelvadro:hello");
  EXPECT_EQ(client.Read().data, "kelvadro:probe-ok");
  EXPECT_EQ(rec.Calls(), expected);
  // The binary frame is the only case that logs. The total line count of 1 shows that no text case
  // wrote to the log.
  EXPECT_TRUE(log.WaitFor("Unsupport messageType\n"));
  EXPECT_EQ(log.Count("Unsupport messageType\n"), 1u);
  EXPECT_EQ(log.Count("\n"), 1u) << log.Text();
}

TEST(ChannelTest, PayloadThatDoesNotDecodeEndsTheConnection) {
  Recorder rec;
  LogCapture log;
  TestServer server;
  // The disconnect hook runs on the server's side, hence the atomic counter.
  std::atomic<int> disconnects{0};
  server.hub().OnConnect([&rec](const std::shared_ptr<ws::Client>& c) {
    c->On("ev", rec.For("ev"));
    c->On("", rec.For(""));
  });
  server.hub().OnDisconnect([&](std::int64_t) { ++disconnects; });
  server.Start();
  // Every case fails to decode: an empty payload, two values, a number out of range, an unclosed
  // object, and the same failure for the empty name.
  const char* cases[] = {"kelvadro:ev: ", "kelvadro:ev: 1 2", "kelvadro:ev: 1e400", "kelvadro:ev: {", "kelvadro:: {"};
  // n counts the finished cases. After each one, the log must hold exactly n " parse:" lines, so
  // each failure logs once.
  int n = 0;
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    WsTestClient client;
    ASSERT_EQ(client.Connect(at(server.port())), "");
    ASSERT_TRUE(client.Send(text));
    const auto m = client.Read();
    EXPECT_FALSE(m.ok);
    EXPECT_EQ(m.closeCode, -1);  // no close frame, the connection just ends
    EXPECT_FALSE(m.timedOut);
    ++n;
    EXPECT_TRUE(Eventually([&] { return log.Count(" parse:") == static_cast<std::size_t>(n); }));
    // The hub is empty again before the next case, so the next connection starts from nothing and
    // the disconnect count is exact.
    EXPECT_TRUE(server.WaitLive(0));
  }
  EXPECT_EQ(disconnects.load(), n);
  EXPECT_EQ(rec.Calls(), std::vector<std::string>{});
  EXPECT_EQ(log.Count("\n"), static_cast<std::size_t>(n)) << log.Text();
}

TEST(ChannelTest, OnceOffAndClose) {
  TestServer server;
  std::mutex mu;
  // These lists are filled by hooks on the server's side and read by the test at the end, so both
  // are guarded by mu.
  std::vector<std::int64_t> connected, disconnected;
  server.hub().OnConnect([&](const std::shared_ptr<ws::Client>& c) {
    {
      const std::lock_guard lock(mu);
      connected.push_back(c->ID());
    }
    // Once drops the handler after its first call, so the second "once" gets no reply.
    c->Once("once", [c](const ws::Message*) { c->Emit("once-called"); });
    // A callback that registers again under its own name stays registered.
    struct Renew {
      std::shared_ptr<ws::Client> c;
      void operator()(const ws::Message* m) const {
        c->Emit("renewed", m ? m->Data : boost::json::value());
        // Registers a copy of itself again from inside its own call, so both "renew" messages are
        // answered, echoing payload 1 and then 2.
        c->Once("renew", *this);
      }
    };
    c->Once("renew", Renew{c});
    c->On("target", [c](const ws::Message*) { c->Emit("target-called"); });
    // Off from inside another handler removes "target", so the second "target" gets no reply.
    c->On("off", [c](const ws::Message*) { c->Off("target"); });
    c->On("close", [c](const ws::Message*) {
      c->Close();
      c->Emit("closing");  // the connection is still open until this handler returns
    });
    c->On("probe", [c](const ws::Message*) { c->Emit("probe-ok"); });
  });
  server.hub().OnDisconnect([&](std::int64_t id) {
    const std::lock_guard lock(mu);
    disconnected.push_back(id);
  });
  server.Start();
  WsTestClient client;
  ASSERT_EQ(client.Connect(at(server.port())), "");
  // Eight messages produce five replies: the second "once" and the second "target" produce
  // nothing. The final probe marks that all of them were dispatched.
  for (const char* text : {"kelvadro:once", "kelvadro:once", "kelvadro:renew: 1", "kelvadro:renew: 2", "kelvadro:target",
                           "kelvadro:off", "kelvadro:target", "kelvadro:probe"}) {
    ASSERT_TRUE(client.Send(text));
  }
  for (const char* expected : {"kelvadro:once-called", "kelvadro:renewed: 1", "kelvadro:renewed: 2",
                               "kelvadro:target-called", "kelvadro:probe-ok"}) {
    EXPECT_EQ(client.Read().data, expected);
  }
  ASSERT_TRUE(client.Send("kelvadro:close"));
  ASSERT_TRUE(client.Send("kelvadro:probe"));  // arrives after Close: never read
  EXPECT_EQ(client.Read().data, "kelvadro:closing");
  // After the "close" handler returns, the connection just ends, with no close frame, so closeCode
  // is -1.
  const auto end = client.Read();
  EXPECT_FALSE(end.ok);
  EXPECT_EQ(end.closeCode, -1);
  ASSERT_TRUE(server.WaitLive(0));
  const std::lock_guard lock(mu);
  ASSERT_EQ(connected.size(), 1u);
  // The disconnect hook reports the same ID the connect hook saw, and IDs are non-negative.
  EXPECT_EQ(disconnected, connected);
  EXPECT_GE(connected[0], 0);
}

// The exception's text is logged after "handler:". Only the throwing connection is dropped; the
// other is still served.
TEST(ChannelTest, ThrowingHandlerEndsOnlyItsConnection) {
  LogCapture log;
  TestServer server;
  std::atomic<int> disconnects{0};
  server.hub().OnConnect([](const std::shared_ptr<ws::Client>& c) {
    c->On("throw", [](const ws::Message*) { throw std::runtime_error("handler failed"); });
    c->On("probe", [c](const ws::Message*) { c->Emit("probe-ok"); });
  });
  server.hub().OnDisconnect([&](std::int64_t) { ++disconnects; });
  server.Start();
  WsTestClient failing, other;
  ASSERT_EQ(failing.Connect(at(server.port())), "");
  ASSERT_EQ(other.Connect(at(server.port())), "");
  ASSERT_TRUE(failing.Send("kelvadro:throw"));
  const auto end = failing.Read();
  EXPECT_FALSE(end.ok);
  EXPECT_EQ(end.closeCode, -1);
  EXPECT_TRUE(log.WaitFor("handler:handler failed\n"));
  // One live connection remains: the one that did not throw.
  EXPECT_TRUE(server.WaitLive(1));
  EXPECT_EQ(disconnects.load(), 1);
  ASSERT_TRUE(other.Send("kelvadro:probe"));
  EXPECT_EQ(other.Read().data, "kelvadro:probe-ok");
}

TEST(ChannelTest, PingAndCloseCodeEcho) {
  TestServer server;
  // set_value may be called only once, so this test opens a single connection.
  std::promise<std::int64_t> gone;
  std::int64_t id = -1;
  server.hub().OnConnect([&id](const std::shared_ptr<ws::Client>& c) {
    id = c->ID();
    c->On("probe", [c](const ws::Message*) { c->Emit("probe-ok"); });
  });
  server.hub().OnDisconnect([&gone](std::int64_t i) { gone.set_value(i); });
  server.Start();
  WsTestClient client;
  ASSERT_EQ(client.Connect(at(server.port())), "");
  // The ping goes first, so its pong has arrived by the time the probe's reply is read; pongs()
  // counts exactly one.
  ASSERT_TRUE(client.Ping("are you there"));
  ASSERT_TRUE(client.Send("kelvadro:probe"));
  EXPECT_TRUE(client.ReadUntil("kelvadro:probe-ok"));
  EXPECT_EQ(client.pongs(), 1);
  // The server echoes the client's close code, 4001, in its own close frame.
  const auto closed = client.Close(4001);
  EXPECT_EQ(closed.closeCode, 4001);
  auto f = gone.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), id);
  EXPECT_TRUE(server.WaitLive(0));
}

TEST(ChannelTest, ProtocolErrorsAreAnsweredWithCloseCodes) {
  struct Case {
    const char* what;
    std::function<bool(TlsConn&)> send;
    int code;
  };
  // Each case sends one faulty frame after a good upgrade. The server answers with a close frame
  // whose first two bytes hold the code (1002 protocol error, 1007 invalid data, 1009 too big),
  // then drops the connection.
  const Case cases[] = {
      {"unmasked frame", [](TlsConn& c) { return c.WriteFrame(1, "kelvadro:x", true, false); }, 1002},
      {"reserved bit", [](TlsConn& c) { return c.WriteFrame(1, "kelvadro:x", true, true, 0x20); }, 1002},
      {"compressed bit without compression", [](TlsConn& c) { return c.WriteFrame(1, "kelvadro:x", true, true, 0x40); }, 1002},
      {"undefined opcode", [](TlsConn& c) { return c.WriteFrame(3, "x"); }, 1002},
      {"fragmented ping", [](TlsConn& c) { return c.WriteFrame(9, "p", false); }, 1002},
      {"continuation out of place", [](TlsConn& c) { return c.WriteFrame(0, "x"); }, 1002},
      {"control frame over 125 bytes", [](TlsConn& c) { return c.WriteFrame(9, std::string(126, 'p')); }, 1002},
      {"invalid close code", [](TlsConn& c) { return c.WriteFrame(8, std::string("\x03\xe7", 2)); }, 1002},
      {"text that is not UTF-8", [](TlsConn& c) { return c.WriteFrame(1, "kelvadro:\xff"); }, 1007},
      {"message over 1 MiB",
       [](TlsConn& c) {
         // The header is enough: the length is refused before any payload is read.
         const std::size_t n = (1 << 20) + 1;
         // 0x81 is FIN plus the text opcode. 0xff sets the mask bit and the length marker 127, so
         // an 8-byte big-endian length follows, here 1048577, then four mask bytes.
         std::string header = {'\x81', '\xff'};
         for (int i = 7; i >= 0; --i) header.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
         return c.Write(header + "mask");
       },
       1009},
  };
  TestServer server;
  server.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsConn conn(server.port());
    ASSERT_TRUE(conn.Upgrade());
    ASSERT_TRUE(c.send(conn));
    const auto frame = conn.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 8);
    ASSERT_GE(frame->payload.size(), 2u);
    // Joins the two bytes big-endian: 0x03 and 0xEA give 1002.
    EXPECT_EQ((static_cast<unsigned char>(frame->payload[0]) << 8) | static_cast<unsigned char>(frame->payload[1]), c.code);
    // Each case must leave the hub empty before the next connection opens.
    EXPECT_TRUE(server.WaitLive(0));
  }
}

TEST(ChannelTest, BroadcastReachesEveryLiveConnection) {
  // n = 0 checks that Broadcast returns with nobody connected. Even indices ask for compression,
  // odd ones do not.
  for (const std::size_t n : {0u, 1u, 5u}) {
    SCOPED_TRACE(n);
    TestServer server;
    server.Start();
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (std::size_t i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<WsTestClient>());
      ASSERT_EQ(clients.back()->Connect(at(server.port(), i % 2 == 0)), "");
    }
    // Waits until all n connections are in the hub's table, so every one of them receives both
    // broadcasts.
    ASSERT_TRUE(server.WaitLive(n));
    server.ws()->Broadcast("shutdown");
    server.ws()->Broadcast("state", boost::json::parse(R"({"a":"<"})"));
    for (auto& c : clients) {
      EXPECT_EQ(c->Read().data, "kelvadro:shutdown");
      EXPECT_EQ(c->Read().data, R"(kelvadro:state: {"a":"\u003c"})");
    }
  }
}

TEST(ChannelTest, BlockedHandlerHoldsUpOnlyItsOwnConnection) {
  TestServer server;
  // Declared after the server, so its destructor runs first. This frees a still-blocked handler
  // before the server shuts down, even when an assertion returns early.
  Release release;
  std::promise<void> entered;
  server.hub().OnConnect([&](const std::shared_ptr<ws::Client>& c) {
    c->On("block", [&, c](const ws::Message*) {
      entered.set_value();
      release.future.wait();  // as a device read without a time-out would
      c->Emit("unblocked");
    });
    c->On("probe", [c](const ws::Message*) { c->Emit("probe-ok"); });
  });
  server.Start();
  WsTestClient blocked, other;
  ASSERT_EQ(blocked.Connect(at(server.port())), "");
  ASSERT_TRUE(blocked.Send("kelvadro:block"));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

  ASSERT_EQ(other.Connect(at(server.port())), "");  // a new connection is still served
  ASSERT_TRUE(other.Send("kelvadro:probe"));
  EXPECT_EQ(other.Read().data, "kelvadro:probe-ok");

  server.ws()->Broadcast("shutdown");
  EXPECT_EQ(other.Read().data, "kelvadro:shutdown");
  EXPECT_EQ(blocked.Read().data, "kelvadro:shutdown");  // written while its handler waits

  // Once released, the handler's own Emit reaches the client after the broadcast.
  release.promise.set_value();
  EXPECT_EQ(blocked.Read().data, "kelvadro:unblocked");
}

TEST(ChannelTest, PeerThatStopsReadingIsDroppedAfterTheWriteBound) {
  auto config = TestServer::Config();
  config.writeBound = 1500ms;  // long enough for a reader starved of CPU on a busy machine
  TestServer server({".*"}, config);
  server.Start();
  // This peer never reads, so the server's writes to it fill both socket buffers and then block.
  TlsConn stuck(server.port());  // opens the WebSocket, then never reads
  ASSERT_TRUE(stuck.Upgrade());
  WsTestClient reader;
  ASSERT_EQ(reader.Connect(at(server.port(), false)), "");
  ASSERT_TRUE(server.WaitLive(2));

  // More than the socket buffers of both ends can hold; the reader reads it as it comes.
  const boost::json::value payload(std::string(8 << 20, 'x'));
  // The reader runs on its own thread before Broadcast starts, so its buffers drain while the 8
  // MiB frame is written; otherwise it would stall like the stuck peer.
  auto got = std::async(std::launch::async, [&reader] { return reader.Read(10s); });
  server.ws()->Broadcast("big", payload);  // returns: the stuck peer holds it up no longer than its bound
  EXPECT_TRUE(server.WaitLive(1));        // the stuck peer is gone, the reader stays
  const auto m = got.get();
  ASSERT_TRUE(m.ok) << m.ec.message();
  // The frame is the prefix, "big: " and the quoted string. With an empty string that text is 16
  // bytes, so the total is 16 + 8388608.
  EXPECT_EQ(m.data.size(), std::string("kelvadro:big: \"\"").size() + (8 << 20));
  bool ended = false;
  // The server dropped the stuck peer, so reading reaches the end of the connection within the
  // time-out.
  stuck.ReadToEnd(ended, 10s);
  EXPECT_TRUE(ended);
}

TEST(ChannelTest, ConnectionsLeaveNoThreadsOrDescriptorsBehind) {
  TestServer server;
  server.hub().OnConnect([](const std::shared_ptr<ws::Client>& c) {
    c->Emit("hello");
    c->On("bye", [c](const ws::Message*) { c->Close(); });  // the handler holds its client
  });
  std::thread([] {}).join();  // sanitizer runtimes start a helper thread with the first thread
  const std::size_t threads = entries("/proc/self/task") + 1;  // and the network thread
  server.Start();
  // how 0 closes with code 1000, 1 drops the socket without a close frame, and 2 lets the server
  // close through the "bye" handler. Compression follows the parity of how.
  const auto cycle = [&](int how) {
    WsTestClient client;
    ASSERT_EQ(client.Connect(at(server.port(), how % 2 == 0)), "");
    ASSERT_EQ(client.Read().data, "kelvadro:hello");
    if (how == 0) client.Close(1000);
    if (how == 1) client.Drop();
    if (how == 2) {
      ASSERT_TRUE(client.Send("kelvadro:bye"));
      EXPECT_FALSE(client.Read().ok);
    }
  };
  cycle(0);  // warms up whatever is made once
  ASSERT_TRUE(server.WaitLive(0));
  // The thread baseline is checked after the warm-up. The descriptor count is taken after it too,
  // so anything opened once is part of the baseline.
  ASSERT_TRUE(Eventually([&] { return entries("/proc/self/task") == threads; }));
  const std::size_t fds = entries("/proc/self/fd");
  // Fifteen cycles, five of each way of ending.
  for (int i = 0; i < 15; ++i) cycle(i % 3);
  ASSERT_TRUE(server.WaitLive(0));
  // Threads and descriptors are released after the disconnect is seen, so the counts are polled
  // rather than read once.
  EXPECT_TRUE(Eventually([&] { return entries("/proc/self/task") == threads && entries("/proc/self/fd") == fds; }))
      << entries("/proc/self/task") << " threads for " << threads << ", " << entries("/proc/self/fd")
      << " descriptors for " << fds;
}

TEST(ChannelTest, RepliesAndBroadcastsInterleaveWhole) {
  constexpr int kClients = 4;
  constexpr int kEvents = 30;
  TestServer server;
  server.hub().OnConnect([](const std::shared_ptr<ws::Client>& c) {
    c->On("echo", [c](const ws::Message* m) { c->Emit("echo", m->Data); });
  });
  server.Start();
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read after join, so no lock is needed.
  std::vector<std::string> failures(kClients);
  std::atomic<int> connected{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      WsTestClient c;
      if (auto err = c.Connect(at(server.port(), i % 2 == 0)); !err.empty()) {
        failures[i] = err;
        // The counter goes up even on failure, so the main thread's wait for all clients still
        // ends.
        ++connected;
        return;
      }
      ++connected;
      for (int k = 0; k < kEvents; ++k) c.Send("kelvadro:echo: " + std::to_string(k));
      int echoes = 0, ticks = 0;
      // Echoes and ticks must each arrive in their own order. Any frame that is not exactly the
      // next whole echo or tick, such as two messages spliced together, fails the client.
      while (echoes < kEvents || ticks < kEvents) {
        const auto m = c.Read();
        if (!m.ok) {
          failures[i] = "read failed after " + std::to_string(echoes) + " echoes, " + std::to_string(ticks) + " ticks";
          return;
        }
        if (m.data == "kelvadro:echo: " + std::to_string(echoes)) {
          ++echoes;
        } else if (m.data == "kelvadro:tick: " + std::to_string(ticks)) {
          ++ticks;
        } else {
          failures[i] = "unexpected " + m.data;
          return;
        }
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return connected.load() == kClients; }));
  ASSERT_TRUE(server.WaitLive(kClients));
  // Broadcasts from the test thread while the echo replies are still being written, so two writers
  // contend on every connection.
  for (int k = 0; k < kEvents; ++k) server.ws()->Broadcast("tick", k);
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

}  // namespace
