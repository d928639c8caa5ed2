// Placeholder until the desktop tray lands.
#include "tray_backend.h"

namespace tray {
std::unique_ptr<Backend> MakeBackend() { return MakeHeadlessBackend(); }
}  // namespace tray
