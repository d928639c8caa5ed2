// The device bridge: the device slot shared by every page, the connect hook that
// greets each connection and registers the device handlers, and the exit step.
#pragma once

#include <functional>

#include "ws/ws.h"

namespace bridge {

// Creates the empty device slot and installs the connect hook on the hub.
// Returns the device exit step, which the exit sequence runs after "shutdown".
std::function<void()> Wire(ws::WS& hub);

}  // namespace bridge
