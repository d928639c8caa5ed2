// Placeholder until DSN validation lands.
#include "errreport.h"

namespace errreport {
std::string Init(std::string_view) { return {}; }
}  // namespace errreport
