// Paths of files in the agent's data folder.
#pragma once

#include <string>
#include <string_view>

// Full path of a file in the data folder.
std::string getPath(std::string_view file);
