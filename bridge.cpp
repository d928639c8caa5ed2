// The device bridge: one device slot for the whole agent, guarded by the slot
// lock. A handler holds the lock from its test of the slot through its last
// device operation and sends its answer after releasing it; a "read" may hold it
// for as long as the device stays silent.
#include "bridge.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "device/device.h"
#include "settings.h"

namespace bridge {

namespace {

struct Slot {
  std::mutex lock;
  std::unique_ptr<device::HidDevice> device;  // guarded by lock; null when empty
};

struct Answer {
  Answer(const char* n, std::optional<boost::json::value> p = std::nullopt) : name(n), payload(std::move(p)) {}

  const char* name;
  std::optional<boost::json::value> payload;
};

void send(const std::weak_ptr<ws::Client>& to, const Answer& answer) {
  const auto client = to.lock();
  if (!client) return;
  if (answer.payload) {
    client->Emit(answer.name, *answer.payload);
  } else {
    client->Emit(answer.name);
  }
}

Answer connectDevice(Slot& slot) {
  const std::lock_guard lock(slot.lock);
  if (slot.device) return {"already-connect"};
  const auto records = device::enumerateDevices(device::kVendorID, device::kProductID);
  if (records.empty()) return {"not-found"};
  auto opened = device::openDevice(records.front());
  if (!opened.ok()) return {"conn-error", boost::json::value(*opened.err)};
  slot.device = std::move(opened.value);
  return {"conn-success"};
}

Answer closeDevice(Slot& slot) {
  const std::lock_guard lock(slot.lock);
  if (!slot.device) return {"not-connect"};
  slot.device->Close();
  slot.device.reset();
  return {"close-success"};
}

Answer readDevice(Slot& slot) {
  const std::lock_guard lock(slot.lock);
  if (!slot.device) return {"not-connect"};
  auto reading = device::takeReading(*slot.device);
  if (!reading.ok()) {
    slot.device->Close();
    slot.device.reset();
    return {"read-error", boost::json::value(*reading.err)};
  }
  return {"read-success", boost::json::value(reading.value)};
}

// Never waits: a handler that holds the slot may be blocked on a silent device,
// and the process ends right after this step anyway.
void exitStep(Slot& slot) {
  std::unique_lock lock(slot.lock, std::try_to_lock);
  if (!lock.owns_lock() || !slot.device) return;
  slot.device->Close();
  slot.device.reset();
}

}  // namespace

std::function<void()> Wire(ws::WS& hub) {
  auto slot = std::make_shared<Slot>();
  hub.OnConnect([slot](const std::shared_ptr<ws::Client>& client) {
    client->Emit("version", boost::json::value(boost::json::string_view(settings::kVersion)));
    // The handlers live in the connection's own table: a weak reference back to
    // it keeps the two from holding each other alive.
    const std::weak_ptr<ws::Client> self = client;
    client->On("conn-dev", [slot, self](const ws::Message*) { send(self, connectDevice(*slot)); });
    client->On("close-dev", [slot, self](const ws::Message*) { send(self, closeDevice(*slot)); });
    client->On("read", [slot, self](const ws::Message*) { send(self, readDevice(*slot)); });
  });
  return [slot] { exitStep(*slot); };
}

}  // namespace bridge
