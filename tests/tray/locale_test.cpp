// The menu's language follows the local time zone's abbreviation: "CST" gives the
// Chinese texts, every other zone the English ones.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "settings.h"
#include "tray.h"

namespace {

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> old_;
};

struct Texts {
  const char* appName;
  const char* homepage;
  const char* healthmap;
  const char* quit;
};
constexpr Texts kChinese{"凱瓦卓諾", "官方網站", "健康地圖", "退出"};
constexpr Texts kEnglish{"Kelvadro", "Homepage", "Health Map", "Quit"};

constexpr std::time_t kWinter = 1705320000;  // 2024-01-15 12:00 UTC
constexpr std::time_t kSummer = 1721044800;  // 2024-07-15 12:00 UTC

struct ZoneCase {
  const char* zone;
  std::time_t at;
  const Texts& texts;
};

TEST(LocaleMenu, FollowsTheLocalZoneAtTheInstant) {
  const ZoneCase cases[] = {
      {"Asia/Taipei", kWinter, kChinese},      {"Asia/Taipei", kSummer, kChinese},
      {"Asia/Shanghai", kSummer, kChinese},    {"America/Chicago", kWinter, kChinese},  // CST
      {"America/Chicago", kSummer, kEnglish},  // CDT
      {"UTC", kWinter, kEnglish},              {"Europe/Berlin", kWinter, kEnglish},
      {"Europe/Berlin", kSummer, kEnglish},
  };
  // One process, changing zones between lookups: each lookup reads the zone anew.
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.at));
    ZoneGuard zone(c.zone);
    EXPECT_EQ(tray::getLocaleMenuAt("AppName", c.at), c.texts.appName);
    EXPECT_EQ(tray::getLocaleMenuAt("homepage", c.at), c.texts.homepage);
    EXPECT_EQ(tray::getLocaleMenuAt("healthmap", c.at), c.texts.healthmap);
    EXPECT_EQ(tray::getLocaleMenuAt("Quit", c.at), c.texts.quit);
    EXPECT_EQ(tray::getLocaleMenuAt("homepageURL", c.at), settings::kHomepageURL);
    EXPECT_EQ(tray::getLocaleMenuAt("healthmapURL", c.at), settings::kHealthmapURL);
    EXPECT_EQ(tray::getLocaleMenuAt("homepageUrl", c.at), "");  // keys are exact
    EXPECT_EQ(tray::getLocaleMenuAt("", c.at), "");
  }
}

TEST(LocaleMenu, LooksUpTheCurrentInstant) {
  ZoneGuard taipei("Asia/Taipei");  // no daylight saving: the same all year
  EXPECT_EQ(tray::getLocaleMenu("Quit"), "退出");
  ZoneGuard utc("UTC");
  EXPECT_EQ(tray::getLocaleMenu("Quit"), "Quit");
}

TEST(LocaleMenu, OnlyCstHasATableOfItsOwn) {
  struct {
    const char* abbrev;
    const char* quit;
  } const cases[] = {
      {"CST", "退出"}, {"UTC", "Quit"}, {"CDT", "Quit"}, {"GMT", "Quit"},
      {"+04", "Quit"}, {"", "Quit"},    {"cst", "Quit"}, {"CST ", "Quit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray::localeMenuFor(c.abbrev, "Quit"), c.quit) << '"' << c.abbrev << '"';
  }
}

}  // namespace
