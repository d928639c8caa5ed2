// The local zone's abbreviation on Windows: the zone names the system reports,
// mapped once through the zone table (and the registry for translated names);
// daylight-saving time decided at each lookup.
#include <windows.h>

#include <time.h>

#include <vector>

#include "certutil/windows_text.h"
#include "tzabbrev.h"

namespace tray {
namespace {

using certutil::win::narrow;
using certutil::win::widen;

constexpr wchar_t kZonesKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones";

// An open registry key, closed when it goes.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h != nullptr) ::RegCloseKey(h);
  }
};

class SystemZoneRegistry : public ZoneRegistry {
 public:
  SystemZoneRegistry() {
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kZonesKey, 0, KEY_READ, &zones_.h) != ERROR_SUCCESS) zones_.h = nullptr;
  }

  std::vector<std::string> keys() override {
    std::vector<std::string> out;
    if (zones_.h == nullptr) return out;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
      DWORD length = static_cast<DWORD>(std::size(name));
      const LSTATUS rc = ::RegEnumKeyExW(zones_.h, i, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc == ERROR_SUCCESS) out.push_back(narrow(std::wstring_view(name, length)));
    }
    return out;
  }

  std::optional<std::string> value(const std::string& key, std::string_view name) override {
    Key zone;
    if (zones_.h == nullptr ||
        ::RegOpenKeyExW(zones_.h, widen(key).c_str(), 0, KEY_READ, &zone.h) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    const std::wstring valueName = widen(name);
    wchar_t text[256];
    if (name.starts_with("MUI_")) {
      // A reference into a resource file, loaded in the user's language.
      DWORD needed = 0;
      if (::RegLoadMUIStringW(zone.h, valueName.c_str(), text, sizeof text, &needed, 0, nullptr) != ERROR_SUCCESS) {
        return std::nullopt;
      }
    } else {
      DWORD size = sizeof text;
      if (::RegGetValueW(zone.h, nullptr, valueName.c_str(), RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS) {
        return std::nullopt;
      }
    }
    text[std::size(text) - 1] = L'\0';
    return narrow(text);
  }

 private:
  Key zones_;
};

// Read at the first lookup and kept for the life of the process.
const ZoneAbbrevs& processZone() {
  static const ZoneAbbrevs zone = [] {
    SystemZoneRegistry registry;
    TIME_ZONE_INFORMATION info{};
    if (::GetTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID) return resolveWindowsZone(std::nullopt, registry);
    return resolveWindowsZone(ZoneNames{narrow(info.StandardName), narrow(info.DaylightName)}, registry);
  }();
  return zone;
}

}  // namespace

std::string localZoneAbbrev(std::time_t at) {
  const ZoneAbbrevs& zone = processZone();
  // Whether daylight-saving time is in effect at that instant, under the
  // system's current rule.
  struct tm local {};
  const bool daylight = localtime_s(&local, &at) == 0 && local.tm_isdst > 0;
  return daylight ? zone.daylight : zone.standard;
}

}  // namespace tray
