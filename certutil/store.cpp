// The arguments the certificate utility gets, for each kind of store.
#include <string>

#include "certutil/platform.h"

namespace certutil::store {

std::string nickname(const Cert& cert) {
  std::string nick = cert.OrgName;
  if (!cert.CommonName.empty() && !cert.CommonName.front().empty()) {
    if (!nick.empty()) nick += ' ';
    nick += cert.CommonName.front();
  }
  return nick;
}

Plan nssInstallPlan(std::string_view dbDir, bool dbExists, std::string_view nick, std::string_view certPath) {
  const std::string db = "sql:" + std::string(dbDir);
  Plan plan;
  if (!dbExists) plan.runs.push_back({"-N", "-d", db, "--empty-password"});
  // "P,,": a trusted peer for TLS. The certificate is not a CA, so CA trust ("C")
  // would not make it valid.
  plan.runs.push_back({"-A", "-d", db, "-n", std::string(nick), "-t", "P,,", "-i", std::string(certPath)});
  return plan;
}

Plan nssUninstallPlan(std::string_view dbDir, std::string_view nick) {
  return {{}, {{"-D", "-d", "sql:" + std::string(dbDir), "-n", std::string(nick)}}};
}

Plan windowsInstallPlan(std::string_view certPath) { return {{}, {{"-addstore", "root", std::string(certPath)}}}; }

// The store is searched by certificate identifier; the SHA-1 hash is one it knows.
Plan windowsUninstallPlan(std::string_view fingerprint) {
  return {{}, {{"-delstore", "root", std::string(fingerprint)}}};
}

}  // namespace certutil::store
