// The Windows zone-name rule: the table of English zone names, the registry step
// for translated names, and the capital letters as the last resort.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tray.h"
#include "tzabbrev.h"

namespace {

using tray::ZoneAbbrevs;
using tray::ZoneNames;

// Every zone name Windows reports in English.
const char* const kWindowsNames[] = {
    "AUS Central Standard Time", "AUS Eastern Standard Time", "Afghanistan Standard Time", "Alaskan Standard Time",
    "Aleutian Standard Time", "Altai Standard Time", "Arab Standard Time", "Arabian Standard Time",
    "Arabic Standard Time", "Argentina Standard Time", "Astrakhan Standard Time", "Atlantic Standard Time",
    "Aus Central W. Standard Time", "Azerbaijan Standard Time", "Azores Standard Time", "Bahia Standard Time",
    "Bangladesh Standard Time", "Belarus Standard Time", "Bougainville Standard Time",
    "Canada Central Standard Time", "Cape Verde Standard Time", "Caucasus Standard Time",
    "Cen. Australia Standard Time", "Central America Standard Time", "Central Asia Standard Time",
    "Central Brazilian Standard Time", "Central Europe Standard Time", "Central European Standard Time",
    "Central Pacific Standard Time", "Central Standard Time", "Central Standard Time (Mexico)",
    "Chatham Islands Standard Time", "China Standard Time", "Cuba Standard Time", "Dateline Standard Time",
    "E. Africa Standard Time", "E. Australia Standard Time", "E. Europe Standard Time",
    "E. South America Standard Time", "Easter Island Standard Time", "Eastern Standard Time",
    "Eastern Standard Time (Mexico)", "Egypt Standard Time", "Ekaterinburg Standard Time", "FLE Standard Time",
    "Fiji Standard Time", "GMT Standard Time", "GTB Standard Time", "Georgian Standard Time",
    "Greenland Standard Time", "Greenwich Standard Time", "Haiti Standard Time", "Hawaiian Standard Time",
    "India Standard Time", "Iran Standard Time", "Israel Standard Time", "Jordan Standard Time",
    "Kaliningrad Standard Time", "Korea Standard Time", "Libya Standard Time", "Line Islands Standard Time",
    "Lord Howe Standard Time", "Magadan Standard Time", "Magallanes Standard Time", "Marquesas Standard Time",
    "Mauritius Standard Time", "Middle East Standard Time", "Montevideo Standard Time", "Morocco Standard Time",
    "Mountain Standard Time", "Mountain Standard Time (Mexico)", "Myanmar Standard Time",
    "N. Central Asia Standard Time", "Namibia Standard Time", "Nepal Standard Time", "New Zealand Standard Time",
    "Newfoundland Standard Time", "Norfolk Standard Time", "North Asia East Standard Time",
    "North Asia Standard Time", "North Korea Standard Time", "Omsk Standard Time", "Pacific SA Standard Time",
    "Pacific Standard Time", "Pacific Standard Time (Mexico)", "Pakistan Standard Time", "Paraguay Standard Time",
    "Romance Standard Time", "Russia Time Zone 10", "Russia Time Zone 11", "Russia Time Zone 3",
    "Russian Standard Time", "SA Eastern Standard Time", "SA Pacific Standard Time", "SA Western Standard Time",
    "SE Asia Standard Time", "Saint Pierre Standard Time", "Sakhalin Standard Time", "Samoa Standard Time",
    "Saratov Standard Time", "Singapore Standard Time", "South Africa Standard Time", "Sri Lanka Standard Time",
    "Sudan Standard Time", "Syria Standard Time", "Taipei Standard Time", "Tasmania Standard Time",
    "Tocantins Standard Time", "Tokyo Standard Time", "Tomsk Standard Time", "Tonga Standard Time",
    "Transbaikal Standard Time", "Turkey Standard Time", "Turks And Caicos Standard Time",
    "US Eastern Standard Time", "US Mountain Standard Time", "UTC", "UTC+12", "UTC+13", "UTC-02", "UTC-08",
    "UTC-09", "UTC-11", "Ulaanbaatar Standard Time", "Venezuela Standard Time", "Vladivostok Standard Time",
    "W. Australia Standard Time", "W. Central Africa Standard Time", "W. Europe Standard Time",
    "W. Mongolia Standard Time", "West Asia Standard Time", "West Bank Standard Time",
    "West Pacific Standard Time", "Yakutsk Standard Time",
};

// Expected rows for the seven English names whose table row uses CST: the Central, Mexico and Cuba
// zones switch to CDT in daylight time, the rest keep CST. The table test requires every other
// name to show CST in neither slot.
const std::map<std::string, ZoneAbbrevs> kCstRows = {
    {"China Standard Time", {"CST", "CST"}},          {"Taipei Standard Time", {"CST", "CST"}},
    {"Central America Standard Time", {"CST", "CST"}}, {"Canada Central Standard Time", {"CST", "CST"}},
    {"Central Standard Time", {"CST", "CDT"}},         {"Central Standard Time (Mexico)", {"CST", "CDT"}},
    {"Cuba Standard Time", {"CST", "CDT"}},
};

// The registry's zone list as a test sets it up: key name -> values.
class FakeRegistry : public tray::ZoneRegistry {
 public:
  // Keys stay in the order given, not sorted, so the first-matching-key rule in the registry test
  // depends on the order the test lists them in.
  FakeRegistry(std::vector<std::pair<std::string, std::map<std::string, std::string>>> zones)
      : zones_(std::move(zones)) {}
  // Key names in construction order; a name listed twice appears twice.
  std::vector<std::string> keys() override {
    std::vector<std::string> out;
    for (const auto& z : zones_) out.push_back(z.first);
    return out;
  }
  // Scans every entry with this key and returns the first one holding the value name. It gives
  // nullopt when the key is unknown or the value is absent; for example, "MUI_Std" under "China
  // Standard Time" is absent, which stands for localised values that cannot be loaded.
  std::optional<std::string> value(const std::string& key, std::string_view name) override {
    for (const auto& z : zones_) {
      if (z.first != key) continue;
      auto v = z.second.find(std::string(name));
      if (v != z.second.end()) return v->second;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> zones_;
};

TEST(WindowsZoneTable, EveryNameHasARowAndOnlyTheCstRowsGiveCst) {
  // Collecting the names in a set makes the count below check 134 distinct entries, so a
  // duplicated name in kWindowsNames would fail it.
  std::set<std::string> seen;
  for (const char* name : kWindowsNames) {
    SCOPED_TRACE(name);
    seen.insert(name);
    auto row = tray::windowsZoneRow(name);
    // Every English name Windows reports must have a row; a missing one stops this name's checks
    // at once.
    ASSERT_TRUE(row.has_value());
    if (auto cst = kCstRows.find(name); cst != kCstRows.end()) {
      EXPECT_EQ(*row, cst->second);
    } else {
      // Rows outside kCstRows must not read CST in either slot and must have a standard
      // abbreviation, since CST is the abbreviation that switches the menu language.
      EXPECT_NE(row->standard, "CST");
      EXPECT_NE(row->daylight, "CST");
      EXPECT_FALSE(row->standard.empty());
    }
  }
  EXPECT_EQ(seen.size(), 134u);
  // A zone without a letter abbreviation gets its offset, here "+04" for both standard and
  // daylight time.
  EXPECT_EQ(tray::windowsZoneRow("Caucasus Standard Time"), (ZoneAbbrevs{"+04", "+04"}));
  EXPECT_EQ(tray::windowsZoneRow("UTC"), (ZoneAbbrevs{"GMT", "GMT"}));
  // Lookup is exact and case-sensitive, and daylight names are not keys, so neither of these finds
  // a row.
  EXPECT_FALSE(tray::windowsZoneRow("central standard time").has_value());
  EXPECT_FALSE(tray::windowsZoneRow("Taipei Daylight Time").has_value());
}

// One scenario: `reported` is nullopt when the zone information cannot be read, and `expected` is
// the pair resolveWindowsZone must return.
struct RuleCase {
  const char* what;
  std::optional<ZoneNames> reported;
  ZoneAbbrevs expected;
  // The quit title localeMenuFor gives for the resolved standard abbreviation; in these cases only
  // CST yields the localised title, and every other value keeps "Quit".
  const char* quitInStandardTime;  // what the menu then shows
};

TEST(WindowsZoneRule, TableThenCapitalLetters) {
  // With no registry keys, only the English table and the capital-letter fallback can answer.
  FakeRegistry empty({});
  // Capital-letter traces: "Mars Standard Time" is not in the table, so its capitals M, S, T give
  // "MST" and the daylight name gives "MDT". "Coordinated Sol Time" gives "CST", which switches
  // the menu like a table CST. In "Élan (Zone) 9" the accented letter is not A to Z, so only "Z"
  // remains. Names with no such letters give empty strings.
  const RuleCase cases[] = {
      {"unreadable zone information", std::nullopt, {"UTC", "UTC"}, "Quit"},
      {"Taipei", ZoneNames{"Taipei Standard Time", "Taipei Daylight Time"}, {"CST", "CST"}, "退出"},
      {"China", ZoneNames{"China Standard Time", "China Daylight Time"}, {"CST", "CST"}, "退出"},
      {"Central", ZoneNames{"Central Standard Time", "Central Daylight Time"}, {"CST", "CDT"}, "退出"},
      {"Caucasus is in the table", ZoneNames{"Caucasus Standard Time", "Caucasus Daylight Time"}, {"+04", "+04"},
       "Quit"},
      {"UTC", ZoneNames{"UTC", "UTC"}, {"GMT", "GMT"}, "Quit"},
      {"unknown name", ZoneNames{"Mars Standard Time", "Mars Daylight Time"}, {"MST", "MDT"}, "Quit"},
      {"unknown name reading CST", ZoneNames{"Coordinated Sol Time", "Coordinated Sol Daylight"}, {"CST", "CSD"},
       "退出"},
      {"no capitals", ZoneNames{"台北標準時間", "台北日光節約時間"}, {"", ""}, "Quit"},
      {"only A to Z count", ZoneNames{"Élan (Zone) 9", "é"}, {"Z", ""}, "Quit"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Both abbreviations are compared separately, so a failure shows which slot differs.
    const ZoneAbbrevs got = tray::resolveWindowsZone(c.reported, empty);
    EXPECT_EQ(got.standard, c.expected.standard);
    EXPECT_EQ(got.daylight, c.expected.daylight);
    // The menu title is derived from the standard abbreviation only, never the daylight one.
    EXPECT_EQ(tray::localeMenuFor(got.standard, "Quit"), c.quitInStandardTime);
  }
}

TEST(WindowsZoneRule, TranslatedNamesAreFoundInTheRegistry) {
  // Entries are listed in the order the first-match rule needs: the Taipei key comes before the W.
  // Europe key, which has the same localised names.
  FakeRegistry registry({
      {"Tokyo Standard Time", {{"MUI_Std", "Tokio Normalzeit"}, {"MUI_Dlt", "Tokio Sommerzeit"}}},
      // The first key whose display names match wins; the localised values count.
      {"Taipei Standard Time",
       {{"MUI_Std", "Taipeh Normalzeit"}, {"MUI_Dlt", "Taipeh Sommerzeit"}, {"Std", "x"}, {"Dlt", "y"}}},
      {"W. Europe Standard Time", {{"MUI_Std", "Taipeh Normalzeit"}, {"MUI_Dlt", "Taipeh Sommerzeit"}}},
      // Localised values that cannot be loaded: the plain ones stand in.
      {"China Standard Time", {{"Std", "Chinesische Normalzeit"}, {"Dlt", "Chinesische Sommerzeit"}}},
      // Same standard name, other daylight name.
      {"Central Standard Time", {{"MUI_Std", "Zentrale Normalzeit"}, {"MUI_Dlt", "Zentrale Sommerzeit"}}},
      {"Namibia Standard Time", {{"MUI_Std", "Gleiche Zeit"}, {"MUI_Dlt", "Andere Zeit"}}},
      // A key the table does not know.
      {"Brand New Standard Time", {{"MUI_Std", "Neue Zeit"}, {"MUI_Dlt", "Neue Zeit"}}},
  });
  // Traces: "Zentrale Normalzeit" matches the Central key's MUI_Std, but "Zentrale Winterzeit"
  // differs from its MUI_Dlt, so no key matches and the capitals give "ZN"/"ZW". Equal reported
  // names match Namibia on the standard name alone despite its differing MUI_Dlt, and Namibia's
  // row gives CAT. "Brand New Standard Time" is found but has no table row, so "Neue Zeit" falls
  // back to "NZ". The English Tokyo name hits the table directly and gives JST.
  const RuleCase cases[] = {
      {"translated Taipei", ZoneNames{"Taipeh Normalzeit", "Taipeh Sommerzeit"}, {"CST", "CST"}, "退出"},
      {"plain values", ZoneNames{"Chinesische Normalzeit", "Chinesische Sommerzeit"}, {"CST", "CST"}, "退出"},
      {"daylight name differs", ZoneNames{"Zentrale Normalzeit", "Zentrale Winterzeit"}, {"ZN", "ZW"}, "Quit"},
      {"equal reported names skip the daylight test", ZoneNames{"Gleiche Zeit", "Gleiche Zeit"}, {"CAT", "CAT"},
       "Quit"},
      {"key not in the table", ZoneNames{"Neue Zeit", "Neue Zeit"}, {"NZ", "NZ"}, "Quit"},
      {"not in the registry", ZoneNames{"Tokio Winterzeit", "Tokio Sommerzeit"}, {"TW", "TS"}, "Quit"},
      {"English names never ask the registry", ZoneNames{"Tokyo Standard Time", "Tokyo Daylight Time"},
       {"JST", "JST"}, "Quit"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Same checks as with the empty registry, now with the registry step able to map a translated
    // name to its English key.
    const ZoneAbbrevs got = tray::resolveWindowsZone(c.reported, registry);
    EXPECT_EQ(got.standard, c.expected.standard);
    EXPECT_EQ(got.daylight, c.expected.daylight);
    EXPECT_EQ(tray::localeMenuFor(got.standard, "Quit"), c.quitInStandardTime);
  }
}

}  // namespace
