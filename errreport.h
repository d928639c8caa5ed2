// The error-reporting client. It is started with the DSN and never sends anything.
#pragma once

#include <string>
#include <string_view>

namespace errreport {

// Starts the client. Returns the reason when it cannot start, else an empty text.
std::string Init(std::string_view dsn);

}  // namespace errreport
