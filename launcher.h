// Starting the browser: which program opens a URL on this platform, and starting
// a program without waiting for it.
#pragma once

#include <string>
#include <vector>

namespace tray {

// The command that opens url in the user's default browser: the program first,
// then its arguments; the URL is always one argument of its own.
std::vector<std::string> browserCommand(const std::string& url);

// Starts argv[0], found on the executable search path, with the rest of argv as
// its arguments, and returns at once. The program is never waited for by the
// caller and leaves no zombie behind. False when it could not be started.
bool startDetached(const std::vector<std::string>& argv);

}  // namespace tray
