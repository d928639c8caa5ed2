// The tray's localised menu, its click loop and the browser launcher.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "tray_backend.h"

namespace tray {

// Text key -> text, for one language.
using LocaleTable = std::map<std::string, std::string, std::less<>>;

// Time-zone abbreviation -> table: "CST" (Traditional Chinese) and "UTC" (English),
// each with "AppName", "homepage", "healthmap", "Quit", "homepageURL" and
// "healthmapURL". Built before main runs; never changed.
extern const std::map<std::string, LocaleTable, std::less<>> locales;

// The text under key in the table of the local zone's abbreviation now ("UTC"
// for any zone without a table of its own); empty for a key the table lacks.
std::string getLocaleMenu(std::string_view key);
// The same at the instant `at`.
std::string getLocaleMenuAt(std::string_view key, std::time_t at);
// The text under key in the table of a zone abbreviation (or the "UTC" table).
std::string localeMenuFor(std::string_view abbrev, std::string_view key);

// Starts the browser for a URL; the launcher behind the menu items.
using Opener = std::function<void(const std::string& url)>;

// The ready callback: icon, tooltip, the three menu items, then the click loop
// until "Quit" (or until the tray has closed).
void onReady(Backend& backend);
void onReady(Backend& backend, const Opener& opener);

// Opens the URL in the default browser; does not wait, ignores a failure to start.
void open(const std::string& url);

}  // namespace tray
