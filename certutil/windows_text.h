// Text conversions shared by the Windows files of the certificates: UTF-8 and
// UTF-16, and the system's message for an error code.
#pragma once

#include <string>
#include <string_view>

namespace certutil::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The system's message for the code, without the trailing line break.
std::string systemMessage(unsigned long code);

}  // namespace certutil::win
