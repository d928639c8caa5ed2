// The command-line options of the agent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace options {

struct Options {
  bool install = false;
  bool verify = false;
  bool uninstall = false;
  bool force = false;
  bool dev = false;
};

struct ParseResult {
  Options options;
  bool ok = true;      // false: a parse failure or a help request (exit status 2)
  std::string output;  // what goes to standard error when !ok: message and usage text
};

// Parses the arguments after the program name; `program` is argv[0] for the usage text.
ParseResult Parse(std::string_view program, const std::vector<std::string>& args);

}  // namespace options
