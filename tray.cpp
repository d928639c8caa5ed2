// The tray's localised menu, its click loop and the browser launcher.
#include "tray.h"

#include "launcher.h"
#include "settings.h"
#include "tray_icon.h"
#include "tzabbrev.h"

namespace tray {

// Each language maps the same six keys; both tables take their URLs from settings. The transparent
// comparator lets find() take a string_view without building a std::string.
const std::map<std::string, LocaleTable, std::less<>> locales = {
    {"CST",
     {
         {"AppName", "凱瓦卓諾"},
         {"homepage", "官方網站"},
         {"healthmap", "健康地圖"},
         {"Quit", "退出"},
         {"homepageURL", std::string(settings::kHomepageURL)},
         {"healthmapURL", std::string(settings::kHealthmapURL)},
     }},
    {"UTC",
     {
         {"AppName", "Kelvadro"},
         {"homepage", "Homepage"},
         {"healthmap", "Health Map"},
         {"Quit", "Quit"},
         {"homepageURL", std::string(settings::kHomepageURL)},
         {"healthmapURL", std::string(settings::kHealthmapURL)},
     }},
};

std::string localeMenuFor(std::string_view abbrev, std::string_view key) {
  auto table = locales.find(abbrev);
  // An abbreviation with no table of its own, such as "PST", falls back to "UTC", which is in the
  // map, so the dereference below always has a table.
  if (table == locales.end()) table = locales.find("UTC");
  auto text = table->second.find(key);
  // A key the table lacks, such as "Help", gives an empty string rather than an error.
  return text == table->second.end() ? std::string() : text->second;
}

std::string getLocaleMenuAt(std::string_view key, std::time_t at) { return localeMenuFor(localZoneAbbrev(at), key); }

std::string getLocaleMenu(std::string_view key) { return getLocaleMenuAt(key, std::time(nullptr)); }

void onReady(Backend& backend) { onReady(backend, open); }

void onReady(Backend& backend, const Opener& opener) {
  backend.SetIcon(kIcon);
  backend.SetTooltip(getLocaleMenu("AppName"));

  // The localised text serves as both title and tooltip; the returned index is what WaitClick
  // later reports for this item.
  auto item = [&](std::string_view key) {
    const std::string text = getLocaleMenu(key);
    return backend.AddItem(text, text);
  };
  const int homepage = item("homepage");
  const int healthmap = item("healthmap");
  const int quit = item("Quit");

  // Clicks on indices other than these three are ignored and the loop waits again.
  for (;;) {
    const int clicked = backend.WaitClick();
    if (clicked < 0) return;  // the tray has closed under us (end of session)
    if (clicked == homepage) {
      opener(getLocaleMenu("homepageURL"));
    } else if (clicked == healthmap) {
      opener(getLocaleMenu("healthmapURL"));
    } else if (clicked == quit) {
      break;
    }
  }
  // Reached only through the "Quit" item; the -1 path returns without asking, since the tray is
  // already closed.
  backend.Quit();
}

void open(const std::string& url) { startDetached(browserCommand(url)); }

}  // namespace tray
