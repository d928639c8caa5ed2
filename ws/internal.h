// Internals of the event channel shared by the hub, the connections and the
// listener. Nothing here names the network library: the listener implements
// `Conn` in the one translation unit that does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "ws/ws.h"
#include "ws/ws_client.h"

namespace re2 {
class RE2;
}

namespace ws {

// Completion of one outbound message on one or more connections: each
// connection reports once, when its copy has been written or dropped.
class WriteWait {
 public:
  explicit WriteWait(std::size_t connections) : pending_(connections) {}
  void Done();
  // Waits until every connection has reported, at most `bound`.
  void Wait(std::chrono::milliseconds bound);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t pending_;  // guarded by mu_
};

// One connection's part of a WriteWait. It reports when it goes away, however
// that happens (written, failed, dropped with its queue), so no waiter is left behind.
class WriteTicket {
 public:
  WriteTicket() = default;
  explicit WriteTicket(std::shared_ptr<WriteWait> wait) : wait_(std::move(wait)) {}
  WriteTicket(WriteTicket&& other) noexcept = default;
  WriteTicket& operator=(WriteTicket&& other) noexcept {
    if (this != &other) {
      release();
      wait_ = std::move(other.wait_);
    }
    return *this;
  }
  WriteTicket(const WriteTicket&) = delete;
  WriteTicket& operator=(const WriteTicket&) = delete;
  ~WriteTicket() { release(); }

 private:
  void release() {
    if (wait_) std::exchange(wait_, nullptr)->Done();
  }
  std::shared_ptr<WriteWait> wait_;
};

// One whole outbound text message, shared by every connection it goes to.
using Frame = std::shared_ptr<const std::string>;

// The network side of one open WebSocket connection. The stream is only ever
// touched by the network thread; these entry points may be called from any thread.
class Conn {
 public:
  virtual ~Conn() = default;

  struct Inbound {
    bool ok = false;    // false: the connection failed, was closed or broke the protocol
    bool text = false;  // a text message (else binary)
    std::string_view data;
  };
  // Waits for the next complete message. The data stays valid until the next
  // Read. Only the connection's own thread reads.
  virtual Inbound Read() = 0;

  // Queues one whole text message behind the ones already queued. The ticket
  // reports when the message has been written, has failed, or was dropped.
  virtual void Send(Frame frame, WriteTicket ticket) = 0;

  // Closes the network connection at once, without a close frame. Idempotent.
  virtual void Close() = 0;

  // How long one outbound message may take before the connection is dropped.
  virtual std::chrono::milliseconds WriteBound() const = 0;
};

// The text of one outbound event: the stored prefix, the name and, when a
// payload is given, ": " and its compact JSON form.
Frame MakeFrame(std::string_view storedPrefix, std::string_view name, const boost::json::value* payload);

// Appends the compact JSON form of a value, with strings escaped for pages.
void AppendJson(std::string& out, const boost::json::value& value);

// The kind name of a decoded payload: "nil", "string", "number", "boolean", "object" or "array".
std::string_view typeOf(const boost::json::value& value);

// Decodes an inbound payload: exactly one JSON value, white space around it
// allowed, every number as a double, a number beyond the double range refused.
// Returns the decoder's error text, empty on success.
std::string decodePayload(std::string_view text, boost::json::value& out);

class Hub;

class ClientImpl final : public Client {
 public:
  ClientImpl(std::int64_t id, std::string storedPrefix, std::shared_ptr<Conn> conn);
  ~ClientImpl() override;

  std::int64_t ID() const override { return id_; }
  void Emit(std::string_view name) override;
  void Emit(std::string_view name, const boost::json::value& payload) override;
  void On(std::string name, messageCallback callback) override;
  void Once(std::string name, messageCallback callback) override;
  void Off(std::string_view name) override;
  void Close() override { close_.store(true); }

  // The read loop; returns when the connection stops being read.
  void Serve();
  // Ends the connection: closes it and empties the handler table, whose
  // callbacks may hold this client.
  void End();

  Conn* conn() const { return conn_.get(); }

 private:
  void send(const Frame& frame);
  void emit(std::string_view name, const Message* message);

  const std::int64_t id_;
  const std::string eventPrefix_;  // the hub's stored prefix, colon included
  const std::shared_ptr<Conn> conn_;
  std::atomic<bool> close_{false};
  // Belongs to the connection's thread (the connect hook and the handlers).
  // Shared pointers, so that a running callback survives its own removal.
  std::map<std::string, std::shared_ptr<messageCallback>, std::less<>> events_;
};

class Hub final : public WS {
 public:
  // Draws connection IDs; the default is a generator seeded from the system.
  using IdSource = std::function<std::uint64_t()>;

  explicit Hub(const Options& options, IdSource ids = {});
  ~Hub() override;

  void OnConnect(std::function<void(const std::shared_ptr<Client>&)> hook) override;
  void OnDisconnect(std::function<void(std::int64_t)> hook) override;
  void Broadcast(std::string_view name) override;
  void Broadcast(std::string_view name, const boost::json::value& payload) override;

  // The origin check over the value of the request's first Origin header
  // (empty when there is none). Logs a value that does not parse.
  bool CheckOrigin(std::string_view origin) const;

  // Serves one open connection on the calling thread from registration to
  // removal: registration, the connect hook, the read loop, closing, the
  // disconnect hook and removal.
  void Serve(std::shared_ptr<Conn> conn);

  const std::string& eventPrefix() const { return eventPrefix_; }
  std::size_t liveCount() const;

  std::shared_ptr<ClientImpl> newClient(std::shared_ptr<Conn> conn);
  void remove(std::int64_t id);

 private:
  void broadcast(std::string_view name, const boost::json::value* payload);

  std::string eventPrefix_;
  std::vector<std::unique_ptr<re2::RE2>> origin_;  // compiled once; a pattern that failed never matches
  std::function<void(const std::shared_ptr<Client>&)> onconnect_;  // set before serving starts
  std::function<void(std::int64_t)> ondisconnect_;                  // set before serving starts

  mutable std::mutex mu_;  // the hub lock
  std::unordered_map<std::int64_t, std::shared_ptr<ClientImpl>> clients_;  // guarded by mu_
  IdSource ids_;                                                           // guarded by mu_
};

}  // namespace ws
