// The local zone's abbreviation from the system's zone data.
#include <time.h>

#include "tzabbrev.h"

namespace tray {

std::string localZoneAbbrev(std::time_t at) {
  // localtime_r need not look at TZ or the zone files again; tzset does, so a
  // zone changed since the last lookup is seen.
  tzset();
  struct tm local {};
  if (localtime_r(&at, &local) == nullptr || local.tm_zone == nullptr) return {};
  return local.tm_zone;
}

}  // namespace tray
