// The certificate commands and the trust-store operations of the certificate.
#include "certutil/cert.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>
#include <optional>
#include <string_view>

#include "certutil/generate.h"
#include "certutil/platform.h"
#include "certutil/process.h"
#include "util/log.h"

namespace certutil {

namespace {

// Runs the utility for each step of the plan; the first failure logs what the
// utility wrote (nothing when it never ran) and ends the agent.
void runPlan(std::string_view prefix, const store::Plan& plan) {
  if (!plan.error.empty()) {
    qlog::Print("");
    qlog::Fatal(prefix, plan.error);
  }
  for (const std::vector<std::string>& args : plan.runs) {
    const ProcessResult run = runProcess(store::kUtility, args);
    if (!run.error.empty()) {
      qlog::Print(run.output);
      qlog::Fatal(prefix, run.error);
    }
  }
}

// The DER of the certificate in the file: the first PEM block, parsed as X.509.
// Fatal when there is no block or it is not a certificate.
std::string readCertificateDer(const std::string& path) {
  const std::string text = store::readFile(path);
  const std::optional<PemBlock> block = firstPemBlock(text);
  if (!block) qlog::Fatal("failed to parse certificate PEM");
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(block->der.size()));
  if (!x) qlog::Fatal("failed to parse certificate: ", opensslError("malformed certificate"));
  X509_free(x);
  if (p != reinterpret_cast<const unsigned char*>(block->der.data()) + block->der.size()) {
    qlog::Fatal("failed to parse certificate: trailing data");
  }
  return block->der;
}

}  // namespace

void Cert::Install() const { runPlan("install-cert: ", store::installPlan(*this)); }

void Cert::Uninstall() const { runPlan("uninstall-cert: ", store::uninstallPlan(*this)); }

bool Cert::Verify() const {
  if (!pathExists(CertPath)) {
    qlog::Print("Cert not exists");
    return false;
  }
  const std::string der = readCertificateDer(CertPath);
  if (std::string err = store::trustCheck(der); !err.empty()) {
    qlog::Print(err);
    return false;
  }
  return true;
}

void Cert::GenAndInstall() const {
  Generate();
  Install();
}

std::string Cert::Fingerprint() const {
  if (!pathExists(CertPath)) qlog::Fatal("Cert not exists");
  const std::string der = readCertificateDer(CertPath);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return hex;
}

void RunCommands(const CommandOptions& options, const Cert& cert) {
  if (options.verify) {
    if (!cert.Verify()) qlog::Fatal("not valid");
    qlog::Print("OK");
    return;
  }
  if (options.uninstall) {
    if (pathExists(cert.CertPath)) cert.Uninstall();
    return;
  }
  if (options.install) {
    if (!cert.Verify()) {
      cert.GenAndInstall();
    } else if (options.force) {
      cert.Uninstall();
      cert.GenAndInstall();
    } else {
      qlog::Print("Already installed");
    }
  }
}

}  // namespace certutil
