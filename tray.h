// The tray's localised menu, its click loop and the browser launcher.
#pragma once

#include <string>
#include <string_view>

#include "tray_backend.h"

namespace tray {

// The text under key in the table chosen by the local time zone ("CST" or "UTC").
std::string getLocaleMenu(std::string_view key);

// The ready callback: icon, tooltip, menu, then the click loop until "Quit".
void onReady(Backend& backend);

// Opens the URL in the default browser; does not wait, ignores a failure to start.
void open(const std::string& url);

}  // namespace tray
