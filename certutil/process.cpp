// The search rule and command-line quoting, shared by the platform runners.
#include <string>

#include "certutil/process.h"

namespace certutil {

namespace {

// Always gives at least one part. "a::b" gives "a", "", "b", an empty list gives one empty part,
// and a trailing separator gives an empty last part.
std::vector<std::string_view> split(std::string_view list, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = list.find(sep);
    parts.push_back(list.substr(0, at));
    if (at == std::string_view::npos) return parts;
    list.remove_prefix(at + 1);
  }
}

// On Windows only a UNC prefix or a drive letter followed by a separator counts, so "C:foo" is
// relative.
bool isAbsolute(std::string_view dir, bool windows) {
  if (!windows) return dir.starts_with('/');
  if (dir.starts_with("\\\\") || dir.starts_with("//")) return true;  // UNC
  return dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/');
}

}  // namespace

std::vector<std::string> searchCandidates(std::string_view name, std::string_view pathList, std::string_view pathext,
                                          SearchRule rule) {
  // The single empty extension makes every other platform try the name alone.
  std::vector<std::string_view> exts{""};
  if (rule.windows) {
    exts.clear();
    for (std::string_view ext : split(pathext, ';')) {
      if (!ext.empty()) exts.push_back(ext);
    }
    if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  }
  std::vector<std::string> out;
  for (std::string_view dir : split(pathList, rule.windows ? ';' : ':')) {
    // A Windows PATH entry may be wrapped in quotes, and they are removed before the absolute-path
    // test.
    if (rule.windows && dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (!isAbsolute(dir, rule.windows)) continue;
    std::string base(dir);
    // Adds a separator only when the folder lacks one. So "/usr/bin:/bin/" with name "x" gives
    // "/usr/bin/x" and "/bin/x".
    const bool hasSep = base.ends_with('/') || (rule.windows && base.ends_with('\\'));
    if (!hasSep) base += rule.windows ? '\\' : '/';
    base += name;
    for (std::string_view ext : exts) out.push_back(base + std::string(ext));
  }
  return out;
}

std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    // Backslashes are literal except before a quote, where each one is doubled.
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') line.append(backslashes * 2 + 1, '\\');
      else line.append(backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

}  // namespace certutil
