// Placeholder until the certificate commands land.
#include "certutil/cert.h"

#include "util/log.h"

namespace certutil {

void Cert::Generate() const { qlog::Fatal("certificate generation is not built yet"); }
void Cert::Install() const { qlog::Fatal("install-cert: not built yet"); }
void Cert::Uninstall() const { qlog::Fatal("uninstall-cert: not built yet"); }
bool Cert::Verify() const { return false; }
void Cert::GenAndInstall() const {
  Generate();
  Install();
}
std::string Cert::Fingerprint() const { qlog::Fatal("Cert not exists"); }

void RunCommands(const CommandOptions&, const Cert&) { qlog::Fatal("certificate commands are not built yet"); }

}  // namespace certutil

#include <sys/stat.h>

namespace certutil {
bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
}  // namespace certutil
