// Starting the browser on Windows: rundll32 hands the URL to the default browser.
#include <windows.h>

#include "certutil/process.h"
#include "certutil/windows_text.h"
#include "launcher.h"

namespace tray {

std::vector<std::string> browserCommand(const std::string& url) {
  return {"rundll32", "url.dll,FileProtocolHandler", url};
}

bool startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  // The same search as every program the agent starts: PATH only, never the
  // current folder.
  const std::optional<std::string> path = certutil::lookPath(argv[0]);
  if (!path) return false;
  std::wstring commandLine = certutil::win::widen(certutil::windowsCommandLine(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handles are inherited: the browser never holds the agent's sockets.
  if (!::CreateProcessW(certutil::win::widen(*path).c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return false;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
}

}  // namespace tray
