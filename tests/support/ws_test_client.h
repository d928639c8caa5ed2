// Test support: a small synchronous TLS WebSocket client for talking to the agent
// the way a page does. Every operation has a time-out; nothing sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace testsupport {

struct WsConnectOptions {
  std::string host = "agent.kelvadro.com";  // SNI and Host header; the TCP peer is always 127.0.0.1
  std::uint16_t port = 8988;
  std::string path = "/";
  std::string origin = "https://www.kelvadro.com";  // empty: no Origin header
  bool compression = true;                          // offer permessage-deflate
  std::string caFile;  // when set, the server certificate must chain to it and name `host`
  std::chrono::milliseconds timeout{5000};
};

// What the server answered to the WebSocket handshake.
struct WsHandshake {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct WsMessage {
  bool ok = false;      // a message arrived
  bool binary = false;
  std::string data;
  boost::system::error_code ec;  // why not, when !ok
  // When the server sent a close frame: its code (0 when the frame had none).
  int closeCode = -1;
  bool timedOut = false;
};

class WsTestClient {
 public:
  WsTestClient();
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // TLS and WebSocket handshakes. Returns an empty text on success, else why not;
  // handshake() tells what the server answered either way.
  std::string Connect(const WsConnectOptions& options = {});
  const WsHandshake& handshake() const;

  // Sends one text (or binary) message; false on failure.
  bool Send(std::string_view text);
  bool SendBinary(std::string_view data);
  bool Ping(std::string_view payload = {});
  // Sends a close frame with the code and waits for the server's answer.
  WsMessage Close(std::uint16_t code = 1000);

  // Waits for the next message (pongs are counted, not returned).
  WsMessage Read(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Reads until a text message equal to `text` arrives; false on anything else
  // ending the wait (time-out, close). Messages read on the way are dropped.
  bool ReadUntil(std::string_view text, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  int pongs() const;

  // Drops the TCP connection without a closing handshake.
  void Drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
