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
// An environment variable as the system keeps it (UTF-16), in UTF-8; empty when
// unset. getenv would give it in the ANSI code page.
std::string environmentValue(const wchar_t* name);

}  // namespace certutil::win
