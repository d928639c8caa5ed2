// Helpers for the event channel's tests: the test certificate, a capture of
// the log, a hub with its listener on an ephemeral port, and a raw TLS client
// for the handshake and framing cases that a WebSocket client would not send.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "certutil/cert.h"
#include "ws/internal.h"
#include "ws/listener.h"

namespace wstest {

using namespace std::chrono_literals;

// Folder with cert.pem, key.pem and other-key.pem (a key that matches nothing).
const std::string& CertDir();
certutil::Cert TestCert();

// True once pred() holds, false after the timeout. Polls: for states that
// announce nothing (descriptor counts, the hub's table).
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s);

// Captures everything written to standard error (the log) while it lives; the
// text goes on to the real standard error afterwards.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = 5s);
  std::string Text();
  std::size_t Count(std::string_view needle);

 private:
  int writeFd_ = -1;
  int readFd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
};

// A hub and its listener on an ephemeral port of 127.0.0.1. Set the hooks on
// hub() before Start().
class TestServer {
 public:
  explicit TestServer(std::vector<std::string> origin = {".*"}, ws::ListenerConfig config = Config());
  ~TestServer();
  static ws::ListenerConfig Config();

  ws::Hub& hub() { return *hub_; }
  std::shared_ptr<ws::WS> ws() { return hub_; }
  void Start();
  void Stop();
  unsigned short port() const { return port_; }
  bool WaitLive(std::size_t n, std::chrono::milliseconds timeout = 5s);

 private:
  std::shared_ptr<ws::Hub> hub_;
  ws::ListenerConfig config_;
  std::unique_ptr<ws::Listener> listener_;
  std::thread thread_;
  unsigned short port_ = 0;
};

// A WebSocket opening request for `path` with the sample key of RFC 6455;
// `extra` lines (each ending in CRLF) go before the blank line.
std::string UpgradeRequest(std::string_view extra = "Origin: https://www.kelvadro.com\r\n",
                           std::string_view method = "GET", std::string_view version = "1.1");
// The accept value for that sample key.
inline constexpr std::string_view kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct RawFrame {
  int opcode = -1;
  bool fin = false;
  std::string payload;
};

// A TLS connection to 127.0.0.1 that sends and receives bytes as they are.
class TlsConn {
 public:
  explicit TlsConn(unsigned short port, bool tls = true);
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  const std::string& error() const;  // empty when connected
  bool Write(std::string_view bytes);
  // Everything up to and including `delim`; nullopt on time-out or end.
  std::optional<std::string> ReadUntil(std::string_view delim, std::chrono::milliseconds timeout = 5s);
  std::optional<HttpResponse> ReadResponse(std::chrono::milliseconds timeout = 5s);
  // Reads until the peer ends the connection; `ended` tells whether it did in time.
  std::string ReadToEnd(bool& ended, std::chrono::milliseconds timeout = 5s);

  // Opens the WebSocket with UpgradeRequest(); true on 101.
  bool Upgrade(std::string_view extra = "Origin: https://www.kelvadro.com\r\n");
  // One frame as a client sends it: masked unless told otherwise.
  bool WriteFrame(int opcode, std::string_view payload, bool fin = true, bool mask = true, std::uint8_t rsv = 0);
  std::optional<RawFrame> ReadFrame(std::chrono::milliseconds timeout = 5s);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wstest
