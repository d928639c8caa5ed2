// What the certificates need from the operating system: the trusted store the
// browsers read, and files. Defined once per platform (store_linux.cpp,
// windows.cpp); the decisions about arguments live in portable code (store.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "certutil/cert.h"

namespace certutil::store {

// The certificate utility, searched on the executable path by its bare name.
inline constexpr std::string_view kUtility = "certutil";

// The runs of the utility one store change takes, in order, each an argument list.
// `error` set: the change cannot even start (nothing is run).
struct Plan {
  std::string error;
  std::vector<std::vector<std::string>> runs;
};

// Portable decisions, tested everywhere.
//
// The name of the certificate in a store that names its entries.
std::string nickname(const Cert& cert);
// The user's NSS database at `dbDir` ("sql:" is added here): created with an empty
// password when missing, then the certificate added as a trusted peer.
Plan nssInstallPlan(std::string_view dbDir, bool dbExists, std::string_view nick, std::string_view certPath);
Plan nssUninstallPlan(std::string_view dbDir, std::string_view nick);
// The Windows root store: added from the file, removed by SHA-1 fingerprint.
Plan windowsInstallPlan(std::string_view certPath);
Plan windowsUninstallPlan(std::string_view fingerprint);

// Platform side.
//
// What "install" and "uninstall" run on this system. May prepare the store's
// folder; the Windows uninstall plan reads the fingerprint of the certificate.
Plan installPlan(const Cert& cert);
Plan uninstallPlan(const Cert& cert);

// Whether the system trusts the DER certificate now for a TLS server: empty when it
// does, else "x509: certificate has expired or is not yet valid" when only its
// validity period stands in the way, else another reason
// ("x509: certificate signed by unknown authority" when it is not trusted).
std::string trustCheck(const std::string& der);

// The characters that separate the elements of a path here.
extern const std::string_view kPathSeparators;

// Creates the folder with every missing parent (mode 0777); an existing folder
// is no error. Empty on success, else "mkdir <path>: <reason>".
std::string makeFolders(const std::string& path);

// Who may read a file the agent writes: everyone (0644, the certificate) or
// only its owner (0600, the private key). Windows writes an ordinary file either way.
enum class FileAccess { Public, OwnerOnly };

// Creates or truncates the file, gives it the access (also when it existed
// before) and writes all of `data`. Empty on success, else
// "open|write|close <path>: <reason>".
std::string writeFile(const std::string& path, std::string_view data, FileAccess access);

// Reads the whole file; what could be read, possibly nothing.
std::string readFile(const std::string& path);

}  // namespace certutil::store
