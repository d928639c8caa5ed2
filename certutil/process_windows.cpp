// The process runner on Windows: CreateProcessW with one inheritable pipe for
// both standard output and standard error.
#include <windows.h>

#include <string>

#include "certutil/process.h"
#include "certutil/windows_text.h"

namespace certutil {

namespace {

// Owns one Windows handle and closes it at scope exit, so every early return in runProcess
// releases the pipe ends and the process handles.
struct Handle {
  HANDLE h = nullptr;
  ~Handle() { reset(); }
  void reset() {
    if (h) ::CloseHandle(h);
    h = nullptr;
  }
};

}  // namespace

// Tries the candidates that searchCandidates builds from PATH and PATHEXT, in order, and takes the
// first that exists and is not a folder.
std::optional<std::string> lookPath(std::string_view name) {
  for (std::string& candidate :
       searchCandidates(name, win::environmentValue(L"PATH"), win::environmentValue(L"PATHEXT"), {.windows = true})) {
    const DWORD attrs = ::GetFileAttributesW(win::widen(candidate).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::move(candidate);
  }
  return std::nullopt;
}

ProcessResult runProcess(std::string_view name, const std::vector<std::string>& args) {
  ProcessResult result;
  const std::optional<std::string> path = lookPath(name);
  if (!path) {
    result.error = "exec: \"" + std::string(name) + "\": executable file not found in %PATH%";
    return result;
  }

  // The whole pipe is made inheritable, then the read end alone is made not inheritable, so only
  // the write end passes to the child.
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  Handle readEnd;
  Handle writeEnd;
  if (!::CreatePipe(&readEnd.h, &writeEnd.h, &sa, 0) || !::SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0)) {
    result.error = "pipe: " + win::systemMessage(::GetLastError());
    return result;
  }

  // The first argument is the name as given; the resolved path goes to CreateProcessW separately.
  std::vector<std::string> argv{std::string(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring commandLine = win::widen(windowsCommandLine(argv));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = writeEnd.h;
  si.hStdError = writeEnd.h;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(win::widen(*path).c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &si, &pi)) {
    result.error = "exec " + *path + ": " + win::systemMessage(::GetLastError());
    return result;
  }
  result.started = true;
  Handle process{pi.hProcess};
  Handle thread{pi.hThread};
  writeEnd.reset();  // the child holds the only write end now: the pipe breaks when it is done

  // Output is drained before the wait. Otherwise a child that fills the pipe would block on its
  // writes while this process waits for it to exit. The loop ends once ReadFile fails, which
  // happens when every write end is closed.
  char buf[4096];
  DWORD got = 0;
  while (::ReadFile(readEnd.h, buf, sizeof buf, &got, nullptr) && got > 0) result.output.append(buf, got);

  ::WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.h, &code)) {
    result.error = "wait: " + win::systemMessage(::GetLastError());
    return result;
  }
  // A non-zero code keeps started and the collected output and only adds the status: code 2 gives
  // "exit status 2".
  result.exitCode = static_cast<int>(code);
  if (code != 0) result.error = "exit status " + std::to_string(static_cast<unsigned long>(code));
  return result;
}

}  // namespace certutil
