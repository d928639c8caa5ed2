/*
 * Checks the data-path builders against tables of inputs and expected paths, and checks that
 * getPath picks among ProgramData, XDG_DATA_HOME and HOME from the live environment. windowsPath
 * joins a ProgramData base and a file name with backslashes and normalises both. linuxPath falls
 * back from ProgramData to XDG_DATA_HOME to HOME/.local/share.
 */
#include "paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(PathsTest, WindowsForm) {
  struct Case {
    std::string programData, file, want;
  };
  // An empty base gives C:\ProgramData, and trailing or forward slashes, doubled separators, '.'
  // and '..' are collapsed. '..' never climbs above the drive or the UNC share. The file part is
  // normalised too, so './sub//../x.pem' becomes 'x.pem' and 'a/b' becomes 'a\b'.
  const std::vector<Case> cases = {
      {"", "cert.pem", R"(C:\ProgramData\Kelvadro\quarlin-agent\cert.pem)"},
      {"", "key.pem", R"(C:\ProgramData\Kelvadro\quarlin-agent\key.pem)"},
      {R"(C:\ProgramData)", "cert.pem", R"(C:\ProgramData\Kelvadro\quarlin-agent\cert.pem)"},
      {R"(C:\ProgramData\)", "cert.pem", R"(C:\ProgramData\Kelvadro\quarlin-agent\cert.pem)"},
      {"C:/ProgramData/", "key.pem", R"(C:\ProgramData\Kelvadro\quarlin-agent\key.pem)"},
      {R"(D:\data\\x\.\..\)", "cert.pem", R"(D:\data\Kelvadro\quarlin-agent\cert.pem)"},
      {R"(C:\..\..)", "cert.pem", R"(C:\Kelvadro\quarlin-agent\cert.pem)"},
      {"C:", "cert.pem", R"(C:\Kelvadro\quarlin-agent\cert.pem)"},
      {R"(\\server\share\pd)", "cert.pem", R"(\\server\share\pd\Kelvadro\quarlin-agent\cert.pem)"},
      {R"(E:\pd)", "./sub//../x.pem", R"(E:\pd\Kelvadro\quarlin-agent\x.pem)"},
      {R"(E:\pd)", "a/b", R"(E:\pd\Kelvadro\quarlin-agent\a\b)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths::windowsPath(c.programData, c.file), c.want) << "ProgramData=" << c.programData;
  }
}

TEST(PathsTest, LinuxForm) {
  struct Case {
    std::string programData, xdg, home, file, want;
  };
  // A non-empty ProgramData wins, then XDG_DATA_HOME but only when it is absolute ('relative/xdg'
  // is skipped), then HOME with .local/share. A backslash is an ordinary character here, not a
  // separator.
  const std::vector<Case> cases = {
      {"/pd", "/xdg", "/home/u", "cert.pem", "/pd/Kelvadro/quarlin-agent/cert.pem"},
      {"", "/xdg", "/home/u", "cert.pem", "/xdg/Kelvadro/quarlin-agent/cert.pem"},
      {"", "", "/home/u", "key.pem", "/home/u/.local/share/Kelvadro/quarlin-agent/key.pem"},
      {"", "relative/xdg", "/home/u/", "cert.pem", "/home/u/.local/share/Kelvadro/quarlin-agent/cert.pem"},
      {"/pd//a/./b/../", "", "/h", "cert.pem", "/pd/a/Kelvadro/quarlin-agent/cert.pem"},
      {"/x/../..", "", "/h", "cert.pem", "/Kelvadro/quarlin-agent/cert.pem"},
      {"/", "", "/h", "cert.pem", "/Kelvadro/quarlin-agent/cert.pem"},
      {R"(/p\d)", "", "/h", "cert.pem", R"(/p\d/Kelvadro/quarlin-agent/cert.pem)"},
      {"/pd", "", "/h", "./sub/../x.pem", "/pd/Kelvadro/quarlin-agent/x.pem"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths::linuxPath(c.programData, c.xdg, c.home, c.file), c.want)
        << "ProgramData=" << c.programData << " XDG_DATA_HOME=" << c.xdg << " HOME=" << c.home;
  }
}

// getPath reads the environment each time it is called.
TEST(PathsTest, GetPathFollowsTheEnvironment) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  // Absent variables are saved as nullopt so the loop at the end can unset them again, leaving
  // later tests the environment they started with.
  for (const char* n : {"ProgramData", "XDG_DATA_HOME", "HOME"}) {
    const char* v = std::getenv(n);
    saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
  }

  ::setenv("ProgramData", "/srv/pd", 1);
  ::setenv("XDG_DATA_HOME", "/srv/xdg", 1);
  ::setenv("HOME", "/srv/home", 1);
  EXPECT_EQ(getPath("cert.pem"), "/srv/pd/Kelvadro/quarlin-agent/cert.pem");
  ::setenv("ProgramData", "", 1);
  // An empty ProgramData counts as unset, so the XDG value is used.
  EXPECT_EQ(getPath("cert.pem"), "/srv/xdg/Kelvadro/quarlin-agent/cert.pem");
  ::unsetenv("XDG_DATA_HOME");
  // With ProgramData empty and XDG_DATA_HOME unset, HOME/.local/share is the last fallback.
  EXPECT_EQ(getPath("key.pem"), "/srv/home/.local/share/Kelvadro/quarlin-agent/key.pem");

  for (const auto& s : saved) {
    if (s.value) {
      ::setenv(s.name, s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
}

}  // namespace
