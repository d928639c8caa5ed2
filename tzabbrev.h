// The abbreviation of the local time zone, which picks the menu's language.
//
// On Linux it is the system's own abbreviation for the instant (tm_zone). Windows
// reports only long zone names, so they are mapped through a fixed table of the
// Windows zone names, with the registry's English key names for translated
// systems and the capital letters of the name as the last resort. That mapping is
// plain data and logic here; only reading the system's values is Windows code.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tray {

// The abbreviation of the local time zone at the instant `at`. Read afresh from
// the system at every call; an empty text when the system gives none.
std::string localZoneAbbrev(std::time_t at);

// A zone's abbreviations for standard and for daylight-saving time.
struct ZoneAbbrevs {
  std::string standard;
  std::string daylight;

  bool operator==(const ZoneAbbrevs&) const = default;
};

// The zone names that Windows reports for the local zone, as UTF-8.
struct ZoneNames {
  std::string standard;
  std::string daylight;
};

// The registry's list of time zones (the subkeys of
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Time Zones).
class ZoneRegistry {
 public:
  virtual ~ZoneRegistry() = default;
  // The subkey names (the English zone names), in the registry's order.
  virtual std::vector<std::string> keys() = 0;
  // One value of a subkey as UTF-8: "MUI_Std" and "MUI_Dlt" are the localised
  // display names (loaded from their resource), "Std" and "Dlt" the plain ones.
  // Nothing when the value is missing or cannot be loaded.
  virtual std::optional<std::string> value(const std::string& key, std::string_view name) = 0;
};

// The row of the fixed table for an English Windows zone name, if it has one.
std::optional<ZoneAbbrevs> windowsZoneRow(std::string_view name);

// The letters "A" to "Z" of a zone name, in order ("Central Daylight Time" -> "CDT").
std::string capitalLetters(std::string_view name);

// The abbreviations for the names Windows reports: the table row of the name; for
// a translated name, the row of the registry key whose display names match; else
// the capital letters of each name. Without names (the system could not tell),
// "UTC" for both.
ZoneAbbrevs resolveWindowsZone(const std::optional<ZoneNames>& names, ZoneRegistry& registry);

}  // namespace tray
