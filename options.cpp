// Placeholder: accepts only the plain forms until the parser lands.
#include "options.h"

namespace options {
ParseResult Parse(std::string_view, const std::vector<std::string>& args) {
  ParseResult r;
  for (const auto& a : args) {
    if (a == "-install") r.options.install = true;
    if (a == "-verify") r.options.verify = true;
    if (a == "-uninstall") r.options.uninstall = true;
    if (a == "-force") r.options.force = true;
    if (a == "-dev") r.options.dev = true;
  }
  return r;
}
}  // namespace options
