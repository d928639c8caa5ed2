// The event channel's hub: origin check, WebSocket handshake, live connections,
// hooks and broadcast; and the HTTPS listener that feeds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "certutil/cert.h"
#include "ws/ws_client.h"

namespace ws {

struct Options {
  std::string EventPrefix;          // without the colon; empty means "ws-evnt"
  std::vector<std::string> Origin;  // patterns tested against the host of the page's origin
};

class WS {
 public:
  virtual ~WS() = default;

  static std::shared_ptr<WS> New(const Options& options);

  // Set before the listener starts; never changed afterwards.
  virtual void OnConnect(std::function<void(const std::shared_ptr<Client>&)> hook) = 0;
  virtual void OnDisconnect(std::function<void(std::int64_t)> hook) = 0;

  // Sends the event to every live connection. Safe from any thread.
  virtual void Broadcast(std::string_view name) = 0;
  virtual void Broadcast(std::string_view name, const boost::json::value& payload) = 0;
};

// The listener task: serves HTTPS on localhost:8988 with the certificate and key
// files and hands every request to the hub. Never returns; an error is a fatal line.
[[noreturn]] void Listen(const certutil::Cert& cert, std::shared_ptr<WS> hub);
// The same on another port of 127.0.0.1.
[[noreturn]] void Listen(const certutil::Cert& cert, std::shared_ptr<WS> hub, unsigned short port);

}  // namespace ws
