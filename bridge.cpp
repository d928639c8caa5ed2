// Placeholder until the device handlers land.
#include "bridge.h"

namespace bridge {
std::function<void()> Wire(ws::WS&) {
  return [] {};
}
}  // namespace bridge
