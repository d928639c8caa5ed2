// The error-reporting client. It is started with the DSN and never sends anything:
// it keeps no socket, thread or file.
#pragma once

#include <string>
#include <string_view>

namespace errreport {

// Starts the client. Returns the reason when it cannot start (the DSN does not
// parse), else an empty text.
//
// A DSN reads scheme://publickey@host[:port]/[path/]projectid: scheme "https" or
// "http", the public key as 32 hexadecimal digits, and a numeric project ID as
// the last path segment.
std::string Init(std::string_view dsn);

}  // namespace errreport
