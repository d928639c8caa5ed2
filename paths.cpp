// Paths of files in the agent's data folder.
#include "paths.h"

#include <cstdlib>
#include <filesystem>

#ifdef _WIN32
#include "certutil/windows_text.h"
#else
#include <pwd.h>
#include <unistd.h>

#include <vector>
#endif

#include "settings.h"

namespace paths {

namespace {

// Lexical clean-up of a "/"-separated path: no doubled separators, no "." elements,
// ".." resolved against the element before it (at the root it stays at the root;
// a relative path keeps the leading ones it cannot resolve), no trailing separator.
std::string normalise(const std::string& p) {
  std::string out = std::filesystem::path(p).lexically_normal().generic_string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string join(std::initializer_list<std::string_view> parts, char sep) {
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += sep;
    out += part;
  }
  return out;
}

}  // namespace

std::string windowsPath(std::string_view programData, std::string_view file) {
  std::string p = join({programData.empty() ? std::string_view("C:\\ProgramData\\") : programData,
                        settings::kOrgName, settings::kAppFolder, file},
                       '\\');
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // The volume stays as it is: a drive ("C:") or a share ("//host/share").
  std::string volume;
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    volume = p.substr(0, 2);
  } else if (p.size() > 2 && p[0] == '/' && p[1] == '/' && p[2] != '/') {
    const size_t host = p.find('/', 2);
    const size_t share = host == std::string::npos ? std::string::npos : p.find('/', host + 1);
    volume = p.substr(0, share);
  }
  std::string rest = normalise(p.substr(volume.size()));
  std::string out = volume + (rest == "." && !volume.empty() ? "" : rest);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string linuxPath(std::string_view programData, std::string_view xdgDataHome, std::string_view home,
                      std::string_view file) {
  std::string base;
  if (!programData.empty()) {
    base = programData;
  } else if (!xdgDataHome.empty() && xdgDataHome.front() == '/') {
    base = xdgDataHome;  // a relative value is not valid there and is ignored
  } else {
    base = std::string(home) + "/.local/share";
  }
  return normalise(join({base, settings::kOrgName, settings::kAppFolder, file}, '/'));
}

}  // namespace paths

#ifdef _WIN32

// ProgramData as the system keeps it (UTF-16), in UTF-8 like every other path.
std::string getPath(std::string_view file) {
  return paths::windowsPath(certutil::win::environmentValue(L"ProgramData"), file);
}

#else

namespace {

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The user's home folder: $HOME, or the password database's entry when it is unset.
std::string homeFolder() {
  if (std::string_view home = env("HOME"); !home.empty()) return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

std::string getPath(std::string_view file) {
  return paths::linuxPath(env("ProgramData"), env("XDG_DATA_HOME"), homeFolder(), file);
}

#endif
