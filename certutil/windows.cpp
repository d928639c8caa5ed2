// The trusted store on Windows: the machine's root store, changed with the
// system's certutil and judged by the system's chain engine. Also the files of
// the certificates.
#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "certutil/platform.h"
#include "certutil/windows_text.h"

namespace certutil {

// True for any existing entry, file or folder, because only failure of the attribute query is
// checked.
bool pathExists(const std::string& path) {
  return ::GetFileAttributesW(win::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace certutil

namespace certutil::win {

// Two passes: the first call asks for the UTF-16 length, and the second fills a string of that
// size. A failed length query gives an empty result, not an error.
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  }
  return out;
}

// The system allocates the buffer, which is copied and then freed with LocalFree. Trailing CR and
// LF are stripped, and a code without message text becomes, for example, "error 1234".
std::string systemMessage(unsigned long code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text(buf ? buf : L"", n);
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  return narrow(text);
}

// The first call counts the terminating NUL and the second does not: for a 10-character value, n
// is 11 and got is 10. If the value grew between the calls, got is not below n and the result is
// empty.
std::string environmentValue(const wchar_t* name) {
  const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(got < n ? got : 0);
  return narrow(value);
}

}  // namespace certutil::win

namespace certutil::store {

const std::string_view kPathSeparators = "\\/";

namespace {

constexpr const char* kExpired = "x509: certificate has expired or is not yet valid";
constexpr const char* kUnknownAuthority = "x509: certificate signed by unknown authority";

std::string lastError(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + win::systemMessage(::GetLastError());
}

bool isFolder(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// The resources of one trust check, released whatever the outcome.
struct ChainCheck {
  PCCERT_CONTEXT cert = nullptr;
  HCERTSTORE store = nullptr;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // Frees the chain, then the certificate, and closes the store last. Each member is released only
  // if set, so any early return in trustCheck is covered.
  ~ChainCheck() {
    if (chain) ::CertFreeCertificateChain(chain);
    if (cert) ::CertFreeCertificateContext(cert);
    if (store) ::CertCloseStore(store, 0);
  }
};

}  // namespace

// Parents are created first by recursion, then the folder itself. An existing folder is success,
// while an existing file gives the ERROR_DIRECTORY text.
std::string makeFolders(const std::string& path) {
  const std::wstring wide = win::widen(path);
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? std::string() : "mkdir " + path + ": " + win::systemMessage(ERROR_DIRECTORY);
  }
  // Trailing separators are skipped before the parent is found. For "C:\a\b\", end stops at 6 and
  // sep is 4, so the parent is "C:\a". There sep is 2 after a drive letter, and the recursion
  // stops.
  std::size_t end = path.size();
  while (end > 1 && (path[end - 1] == '\\' || path[end - 1] == '/')) --end;
  const std::size_t sep = path.find_last_of("\\/", end - 1);
  // Stop at a drive ("C:") or the root; the system reports what is missing there.
  if (sep != std::string::npos && sep > 0 && !(sep == 2 && path[1] == ':')) {
    if (std::string err = makeFolders(path.substr(0, sep)); !err.empty()) return err;
  }
  if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    // A folder that appeared between the attribute check and the create counts as success.
    if (code == ERROR_ALREADY_EXISTS && isFolder(wide)) return {};
    return "mkdir " + path + ": " + win::systemMessage(code);
  }
  return {};
}

std::string writeFile(const std::string& path, std::string_view data, FileAccess) {
  Handle file{::CreateFileW(win::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return lastError("open", path);
  while (!data.empty()) {
    // WriteFile takes a DWORD count, so data goes in pieces of at most 0x40000000 bytes. A short
    // write leaves the rest for the next round.
    const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(file.h, data.data(), chunk, &written, nullptr)) return lastError("write", path);
    data.remove_prefix(written);
  }
  // The handle is taken out of the Handle before closing, so the destructor cannot close it again
  // and a failed close can be reported.
  const HANDLE h = file.h;
  file.h = INVALID_HANDLE_VALUE;
  if (!::CloseHandle(h)) return lastError("close", path);
  return {};
}

// Gives empty text both for a file that cannot be opened and for an empty file. Reading stops at
// end of file or at the first error, keeping what was read.
std::string readFile(const std::string& path) {
  std::string out;
  Handle file{::CreateFileW(win::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return out;
  char buf[8192];
  DWORD got = 0;
  while (::ReadFile(file.h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  return out;
}

Plan installPlan(const Cert& cert) { return windowsInstallPlan(cert.CertPath); }

Plan uninstallPlan(const Cert& cert) { return windowsUninstallPlan(cert.Fingerprint()); }

std::string trustCheck(const std::string& der) {
  ChainCheck check;
  check.cert = ::CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                              reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  if (!check.cert) return win::systemMessage(::GetLastError());

  // The certificate goes into a memory store that is passed as an additional store, so the engine
  // can find it while building the chain.
  check.store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG, nullptr);
  if (!check.store) return win::systemMessage(::GetLastError());
  if (!::CertAddCertificateContextToStore(check.store, check.cert, CERT_STORE_ADD_ALWAYS, nullptr)) {
    return win::systemMessage(::GetLastError());
  }

  // The default engine, now, the memory store as extra store, no usage, no flags.
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  if (!::CertGetCertificateChain(nullptr, check.cert, nullptr, check.store, &para, 0, nullptr, &check.chain)) {
    return win::systemMessage(::GetLastError());
  }

  // The status is compared whole: only time validity as the sole error counts as expired, and that
  // bit together with any other gives the unknown-authority text.
  const DWORD status = check.chain->TrustStatus.dwErrorStatus;
  if (status == CERT_TRUST_IS_NOT_TIME_VALID) return kExpired;
  if (status != CERT_TRUST_NO_ERROR) return kUnknownAuthority;
  if (check.chain->cChain == 0 || check.chain->rgpChain[0]->cElement == 0) return "x509: invalid simple chain";
  return {};
}

}  // namespace certutil::store
