// Placeholder until the tray lands.
#include "tray.h"

namespace tray {
std::string getLocaleMenu(std::string_view) { return {}; }
void onReady(Backend&) {}
void open(const std::string&) {}
}  // namespace tray
