// One live WebSocket connection of the event channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace ws {

// The payload of an inbound event as a handler receives it.
struct Message {
  std::string Type;         // "nil", "string", "number", "boolean", "object" or "array"
  boost::json::value Data;  // the decoded payload
};

// A handler. The message is null for an event that carried no payload.
using messageCallback = std::function<void(const Message*)>;

class Client {
 public:
  virtual ~Client() = default;

  virtual std::int64_t ID() const = 0;

  // Sends one event; reports nothing to the caller. Safe from any thread.
  virtual void Emit(std::string_view name) = 0;
  virtual void Emit(std::string_view name, const boost::json::value& payload) = 0;

  // Handler table. Called only from the connect hook or this connection's handlers.
  virtual void On(std::string name, messageCallback callback) = 0;
  virtual void Once(std::string name, messageCallback callback) = 0;
  virtual void Off(std::string_view name) = 0;

  // Sets the stop flag: the read loop ends before its next read.
  virtual void Close() = 0;
};

}  // namespace ws
