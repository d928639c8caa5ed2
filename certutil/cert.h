// The agent's certificate: where its two PEM files live and what it names.
#pragma once

#include <string>
#include <vector>

namespace certutil {

struct Cert {
  std::vector<std::string> CommonName;  // DNS names or IP addresses the certificate names
  std::string OrgName;                  // organisation of subject and issuer
  std::string CertPath;                 // full path of the certificate PEM file
  std::string KeyPath;                  // full path of the private-key PEM file

  // Makes a new key pair and certificate and writes both files. Ends the agent
  // with a fatal line on failure.
  void Generate() const;
  // Adds the certificate file to the trusted root store; fatal on failure.
  void Install() const;
  // Removes the certificate from the trusted root store; fatal on failure.
  void Uninstall() const;
  // True when the file holds a certificate the system trusts now. A missing or
  // untrusted certificate logs a line and gives false; an unreadable one is fatal.
  bool Verify() const;
  // Generate, then Install.
  void GenAndInstall() const;
  // SHA-1 of the certificate's DER as 40 lower-case hex digits; fatal when missing.
  std::string Fingerprint() const;
};

// The option values the certificate commands choose among.
struct CommandOptions {
  bool install = false;
  bool verify = false;
  bool uninstall = false;
  bool force = false;
};

// Runs the certificate command the options select ("verify", else "uninstall",
// else "install"), then returns; ends the agent with a fatal line on failure.
void RunCommands(const CommandOptions& options, const Cert& cert);

}  // namespace certutil

namespace certutil {

// True when the status of the path (file or folder) can be queried; any error counts as missing.
bool pathExists(const std::string& path);

}  // namespace certutil
