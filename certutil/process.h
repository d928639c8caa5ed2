// Runs a program found on the executable search path and collects what it wrote.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace certutil {

struct ProcessResult {
  bool started = false;  // the program was found and started
  int exitCode = -1;     // its exit status when it ended normally
  std::string output;    // standard output and standard error, interleaved as written
  // Empty when it ran and exited with status 0. Otherwise why not:
  //   exec: "name": executable file not found in $PATH    (%PATH% on Windows)
  //   exit status N                                       (N as an unsigned 32-bit number)
  //   signal: <name>                                      (ended by a signal)
  //   or the reason it could not be started.
  std::string error;
};

// Finds `name` on the search path, runs it with `args` (no shell in between),
// waits for its end and returns its combined output and exit status. The child
// inherits the environment and the current folder.
ProcessResult runProcess(std::string_view name, const std::vector<std::string>& args);

// The search rule, the same on every platform: the directories of `pathList` in
// order (empty and relative entries, that is the current folder, are skipped); in
// each, `name` with each extension of `pathext` in turn on Windows (".com;.exe;.bat;.cmd"
// when it is empty), `name` alone elsewhere. The first candidate that exists and
// is not a folder wins.
struct SearchRule {
  bool windows = false;
};
std::vector<std::string> searchCandidates(std::string_view name, std::string_view pathList, std::string_view pathext,
                                          SearchRule rule);

// The first candidate for `name` under the process's PATH (and PATHEXT) that exists
// and is not a folder.
std::optional<std::string> lookPath(std::string_view name);

// The Windows command line for the arguments, quoted so that the usual parsing
// (CommandLineToArgvW, the C runtime) gives them back unchanged.
std::string windowsCommandLine(const std::vector<std::string>& args);

}  // namespace certutil
