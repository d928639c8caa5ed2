// Paths of files in the agent's data folder.
#pragma once

#include <string>
#include <string_view>

// Full path of a file in the data folder. Creates nothing and does not touch the disk.
std::string getPath(std::string_view file);

namespace paths {

// The two forms of the data folder path, as pure functions of their inputs, so
// that both are tested on every platform. getPath picks the one of this platform.

// Windows: programData (or "C:\ProgramData\" when empty), "Kelvadro",
// "quarlin-agent" and file, joined with "\" and normalised.
std::string windowsPath(std::string_view programData, std::string_view file);

// Linux: the base is programData when not empty, else xdgDataHome when it is an
// absolute path, else home + "/.local/share"; then "Kelvadro", "quarlin-agent"
// and file, joined with "/" and normalised.
std::string linuxPath(std::string_view programData, std::string_view xdgDataHome, std::string_view home,
                      std::string_view file);

}  // namespace paths
