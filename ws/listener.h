// The HTTPS listener of the event channel, as an object that can be opened on
// any port and stopped again: `Listen` runs one for the agent, tests run theirs
// on ephemeral ports.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "certutil/cert.h"
#include "settings.h"
#include "ws/ws.h"

namespace ws {

struct ListenerConfig {
  std::string address = "127.0.0.1";
  unsigned short port = settings::kListenPort;  // 0: any free port
  // A connection whose outbound message is not written within this time is dropped.
  std::chrono::milliseconds writeBound{3000};
  // Largest inbound message, after inflation; a larger one closes the connection with 1009.
  std::size_t readMessageMax = 1 << 20;
};

class Listener {
 public:
  // Opens the listening socket, then loads the certificate chain and the key.
  // On failure returns null and puts the error's text into `error`.
  static std::unique_ptr<Listener> Open(const certutil::Cert& cert, std::shared_ptr<WS> hub,
                                        const ListenerConfig& config, std::string& error);
  // Stops, and waits until Run has returned if it was running.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  unsigned short port() const;

  // The network thread: accepts and serves every connection until Stop.
  void Run();

  // Closes the listening socket and every connection, waits until every
  // connection's thread has ended, and lets Run return. Any thread but the
  // network thread and the connections' own; idempotent.
  void Stop();

  struct Impl;

 private:
  explicit Listener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace ws
