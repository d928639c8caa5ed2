// The Windows zone-name rule: the fixed table, the registry step for translated
// names, and the capital-letters fallback.
#include "tzabbrev.h"

#include <algorithm>
#include <array>

namespace tray {
namespace {

// One entry of the fixed table, searched by exact, case-sensitive match on the name. The standard
// and daylight texts are returned exactly as stored, whether they are letters or signed offsets.
struct Row {
  std::string_view name;
  std::string_view standard;
  std::string_view daylight;
};

// Every zone Windows knows by its English name. Only the "CST" rows change what
// the agent shows; the others are here so that their names never reach the
// capital-letters fallback ("Caucasus Standard Time" would read "CST").
constexpr std::array<Row, 134> kWindowsZones{{
    {"AUS Central Standard Time", "ACST", "ACST"},
    {"AUS Eastern Standard Time", "AEST", "AEDT"},
    {"Afghanistan Standard Time", "+0430", "+0430"},
    {"Alaskan Standard Time", "AKST", "AKDT"},
    {"Aleutian Standard Time", "HST", "HDT"},
    {"Altai Standard Time", "+07", "+07"},
    {"Arab Standard Time", "+03", "+03"},
    {"Arabian Standard Time", "+04", "+04"},
    {"Arabic Standard Time", "+03", "+03"},
    {"Argentina Standard Time", "-03", "-03"},
    {"Astrakhan Standard Time", "+04", "+04"},
    {"Atlantic Standard Time", "AST", "ADT"},
    {"Aus Central W. Standard Time", "+0845", "+0845"},
    {"Azerbaijan Standard Time", "+04", "+04"},
    {"Azores Standard Time", "-01", "+00"},
    {"Bahia Standard Time", "-03", "-03"},
    {"Bangladesh Standard Time", "+06", "+06"},
    {"Belarus Standard Time", "+03", "+03"},
    {"Bougainville Standard Time", "+11", "+11"},
    {"Canada Central Standard Time", "CST", "CST"},
    {"Cape Verde Standard Time", "-01", "-01"},
    {"Caucasus Standard Time", "+04", "+04"},
    {"Cen. Australia Standard Time", "ACST", "ACDT"},
    {"Central America Standard Time", "CST", "CST"},
    {"Central Asia Standard Time", "+06", "+06"},
    {"Central Brazilian Standard Time", "-04", "-04"},
    {"Central Europe Standard Time", "CET", "CEST"},
    {"Central European Standard Time", "CET", "CEST"},
    {"Central Pacific Standard Time", "+11", "+11"},
    {"Central Standard Time", "CST", "CDT"},
    {"Central Standard Time (Mexico)", "CST", "CDT"},
    {"Chatham Islands Standard Time", "+1245", "+1345"},
    {"China Standard Time", "CST", "CST"},
    {"Cuba Standard Time", "CST", "CDT"},
    {"Dateline Standard Time", "-12", "-12"},
    {"E. Africa Standard Time", "EAT", "EAT"},
    {"E. Australia Standard Time", "AEST", "AEST"},
    {"E. Europe Standard Time", "EET", "EEST"},
    {"E. South America Standard Time", "-03", "-03"},
    {"Easter Island Standard Time", "-06", "-05"},
    {"Eastern Standard Time", "EST", "EDT"},
    {"Eastern Standard Time (Mexico)", "EST", "EST"},
    {"Egypt Standard Time", "EET", "EEST"},
    {"Ekaterinburg Standard Time", "+05", "+05"},
    {"FLE Standard Time", "EET", "EEST"},
    {"Fiji Standard Time", "+12", "+13"},
    {"GMT Standard Time", "GMT", "BST"},
    {"GTB Standard Time", "EET", "EEST"},
    {"Georgian Standard Time", "+04", "+04"},
    {"Greenland Standard Time", "-02", "-01"},
    {"Greenwich Standard Time", "GMT", "GMT"},
    {"Haiti Standard Time", "EST", "EDT"},
    {"Hawaiian Standard Time", "HST", "HST"},
    {"India Standard Time", "IST", "IST"},
    {"Iran Standard Time", "+0330", "+0330"},
    {"Israel Standard Time", "IST", "IDT"},
    {"Jordan Standard Time", "+03", "+03"},
    {"Kaliningrad Standard Time", "EET", "EET"},
    {"Korea Standard Time", "KST", "KST"},
    {"Libya Standard Time", "EET", "EET"},
    {"Line Islands Standard Time", "+14", "+14"},
    {"Lord Howe Standard Time", "+1030", "+11"},
    {"Magadan Standard Time", "+11", "+11"},
    {"Magallanes Standard Time", "-03", "-03"},
    {"Marquesas Standard Time", "-0930", "-0930"},
    {"Mauritius Standard Time", "+04", "+04"},
    {"Middle East Standard Time", "EET", "EEST"},
    {"Montevideo Standard Time", "-03", "-03"},
    {"Morocco Standard Time", "+01", "+00"},
    {"Mountain Standard Time", "MST", "MDT"},
    {"Mountain Standard Time (Mexico)", "MST", "MST"},
    {"Myanmar Standard Time", "+0630", "+0630"},
    {"N. Central Asia Standard Time", "+07", "+07"},
    {"Namibia Standard Time", "CAT", "CAT"},
    {"Nepal Standard Time", "+0545", "+0545"},
    {"New Zealand Standard Time", "NZST", "NZDT"},
    {"Newfoundland Standard Time", "NST", "NDT"},
    {"Norfolk Standard Time", "+11", "+12"},
    {"North Asia East Standard Time", "+08", "+08"},
    {"North Asia Standard Time", "+07", "+07"},
    {"North Korea Standard Time", "KST", "KST"},
    {"Omsk Standard Time", "+06", "+06"},
    {"Pacific SA Standard Time", "-04", "-03"},
    {"Pacific Standard Time", "PST", "PDT"},
    {"Pacific Standard Time (Mexico)", "PST", "PDT"},
    {"Pakistan Standard Time", "PKT", "PKT"},
    {"Paraguay Standard Time", "-04", "-03"},
    {"Romance Standard Time", "CET", "CEST"},
    {"Russia Time Zone 10", "+11", "+11"},
    {"Russia Time Zone 11", "+12", "+12"},
    {"Russia Time Zone 3", "+04", "+04"},
    {"Russian Standard Time", "MSK", "MSK"},
    {"SA Eastern Standard Time", "-03", "-03"},
    {"SA Pacific Standard Time", "-05", "-05"},
    {"SA Western Standard Time", "-04", "-04"},
    {"SE Asia Standard Time", "+07", "+07"},
    {"Saint Pierre Standard Time", "-03", "-02"},
    {"Sakhalin Standard Time", "+11", "+11"},
    {"Samoa Standard Time", "+13", "+13"},
    {"Saratov Standard Time", "+04", "+04"},
    {"Singapore Standard Time", "+08", "+08"},
    {"South Africa Standard Time", "SAST", "SAST"},
    {"Sri Lanka Standard Time", "+0530", "+0530"},
    {"Sudan Standard Time", "CAT", "CAT"},
    {"Syria Standard Time", "+03", "+03"},
    {"Taipei Standard Time", "CST", "CST"},
    {"Tasmania Standard Time", "AEST", "AEDT"},
    {"Tocantins Standard Time", "-03", "-03"},
    {"Tokyo Standard Time", "JST", "JST"},
    {"Tomsk Standard Time", "+07", "+07"},
    {"Tonga Standard Time", "+13", "+13"},
    {"Transbaikal Standard Time", "+09", "+09"},
    {"Turkey Standard Time", "+03", "+03"},
    {"Turks And Caicos Standard Time", "EST", "EDT"},
    {"US Eastern Standard Time", "EST", "EDT"},
    {"US Mountain Standard Time", "MST", "MST"},
    {"UTC", "GMT", "GMT"},
    {"UTC+12", "+12", "+12"},
    {"UTC+13", "+13", "+13"},
    {"UTC-02", "-02", "-02"},
    {"UTC-08", "-08", "-08"},
    {"UTC-09", "-09", "-09"},
    {"UTC-11", "-11", "-11"},
    {"Ulaanbaatar Standard Time", "+08", "+08"},
    {"Venezuela Standard Time", "-04", "-04"},
    {"Vladivostok Standard Time", "+10", "+10"},
    {"W. Australia Standard Time", "AWST", "AWST"},
    {"W. Central Africa Standard Time", "WAT", "WAT"},
    {"W. Europe Standard Time", "CET", "CEST"},
    {"W. Mongolia Standard Time", "+07", "+07"},
    {"West Asia Standard Time", "+05", "+05"},
    {"West Bank Standard Time", "EET", "EEST"},
    {"West Pacific Standard Time", "+10", "+10"},
    {"Yakutsk Standard Time", "+09", "+09"},
}};

// A display name of a registry zone: the localised value, else the plain one.
std::optional<std::string> displayName(ZoneRegistry& registry, const std::string& key, std::string_view mui,
                                       std::string_view plain) {
  // The localised value is tried first because it is read in the user's language, the language of
  // the names Windows reports. The plain value is only a fallback. The result is empty only when
  // neither value can be read.
  if (auto v = registry.value(key, mui)) return v;
  // The key is opened a second time here, so a key whose localised value is missing costs two
  // opens.
  return registry.value(key, plain);
}

// The English key name of the zone whose display names are the reported ones.
std::optional<std::string> englishName(const ZoneNames& names, ZoneRegistry& registry) {
  // When the reported standard and daylight names are identical, the daylight value is never read,
  // and a key that matches on the standard name alone is enough.
  const bool sameNames = names.standard == names.daylight;
  // The keys are scanned in the registry's order and the first key that qualifies wins. If two
  // keys share the same display names, the earlier one is taken.
  for (const std::string& key : registry.keys()) {
    // A key whose display name cannot be read yields an empty optional. An empty optional never
    // equals a string, so that key is skipped.
    if (displayName(registry, key, "MUI_Std", "Std") != names.standard) continue;
    // For a key that passes the standard check and has distinct names, this costs up to two more
    // registry reads.
    if (sameNames || displayName(registry, key, "MUI_Dlt", "Dlt") == names.daylight) return key;
  }
  // Also reached when keys() is empty, as happens when the zones key could not be opened.
  return std::nullopt;
}

}  // namespace

// The search is linear over all 134 rows. "Central Standard Time" gives {"CST", "CDT"}, while
// "central standard time" gives nothing, because case and spacing must match exactly.
std::optional<ZoneAbbrevs> windowsZoneRow(std::string_view name) {
  auto it = std::find_if(kWindowsZones.begin(), kWindowsZones.end(), [&](const Row& r) { return r.name == name; });
  if (it == kWindowsZones.end()) return std::nullopt;
  // The static string views are copied into owned strings, so the result does not depend on the
  // table.
  return ZoneAbbrevs{std::string(it->standard), std::string(it->daylight)};
}

// Only the bytes 'A' to 'Z' are kept. Lower-case letters, digits, punctuation and every byte of a
// multi-byte UTF-8 character are dropped, so an accented capital is lost. A name with no such
// letters gives an empty text.
std::string capitalLetters(std::string_view name) {
  std::string out;
  for (char c : name) {
    // For example, "Caucasus Standard Time" reduces to "CST", which is why such names are listed
    // in the table.
    if (c >= 'A' && c <= 'Z') out.push_back(c);
  }
  return out;
}

// The lookups run from cheapest to dearest. First the table is searched with the reported name,
// which succeeds on English systems without touching the registry. Next comes the registry's
// English key for a translated name. Last comes the capital letters of each name.
ZoneAbbrevs resolveWindowsZone(const std::optional<ZoneNames>& names, ZoneRegistry& registry) {
  // An empty optional means the system gave no names at all. No registry access happens in that
  // case.
  if (!names) return {"UTC", "UTC"};
  // The lookup uses only the standard name. The daylight name plays no part in choosing the row.
  if (auto row = windowsZoneRow(names->standard)) return *row;
  if (auto key = englishName(*names, registry)) {
    // A matching key that has no row in the table falls through to the capital letters of the
    // reported names, not of the key.
    if (auto row = windowsZoneRow(*key)) return *row;
  }
  // Each name is reduced on its own, so the two results can differ in length, and either can be
  // empty.
  return {capitalLetters(names->standard), capitalLetters(names->daylight)};
}

}  // namespace tray
