// Placeholder until the data folder rules land.
#include "paths.h"

#include <cstdlib>

std::string getPath(std::string_view file) {
  const char* base = std::getenv("ProgramData");
  std::string out = base && *base ? base : "/tmp";
  out += "/Kelvadro/quarlin-agent/";
  out += file;
  return out;
}
