// The certificate commands through the real agent: a throwaway HOME with a real
// NSS database, the data folder under a throwaway ProgramData, and on PATH either
// NSS's certutil behind a recorder or a stand-in for the failure cases.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "certutil/cert.h"
#include "certutil/generate.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeScript(const std::string& path, const std::string& body, fs::perms perms = fs::perms(0755)) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, perms);
}

// The log as lines with the date and time prefix taken off the lines that have it.
std::vector<std::string> logLines(const std::string& log) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, prefix, ""));
  return lines;
}

using Lines = std::vector<std::string>;

class CertCommands : public testing::Test {
 protected:
  CertCommands() {
    fs::create_directories(bin_);
    // Records every run, then hands over to NSS's certutil.
    writeScript(bin_ + "/certutil", "printf '%s\\n' \"$*\" >> '" + calls_ + "'\nexec /usr/bin/certutil \"$@\"\n");
  }

  struct Result {
    int status;
    Lines log;
  };

  Result agent(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::AgentPath());
    const auto r = testsupport::Run(args, {{"HOME", home_.path()}, {"ProgramData", programData_.path()}, {"PATH", path_}});
    return {r.exit.status, logLines(r.output)};
  }

  // What the utility was run with since the last call, one line per run.
  Lines calls() {
    Lines out = logLines(readAll(calls_));
    fs::remove(calls_);
    return out;
  }

  // The trust flags of each entry in the user's NSS database.
  Lines storeEntries() {
    const auto r = testsupport::Run({"/usr/bin/certutil", "-L", "-d", "sql:" + db()});
    Lines out;
    for (const std::string& line : logLines(r.output)) {
      if (line.starts_with(kNick)) out.push_back(line);
    }
    return out;
  }

  std::string db() const { return home_ / ".pki/nssdb"; }
  std::string certPath() const { return testsupport::DataDir(programData_.path()) + "/cert.pem"; }
  std::string keyPath() const { return testsupport::DataDir(programData_.path()) + "/key.pem"; }

  // Makes the data folder's certificate one whose validity ended a year ago and
  // adds it to the store as trusted.
  void installExpired() {
    const certutil::Cert cert{{"agent.kelvadro.com"}, "Kelvadro", certPath(), keyPath()};
    certutil::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    const std::time_t now = std::time(nullptr);
    const auto made = certutil::createCertificate(cert, key.get(), now - 2 * 365 * 86400, now - 365 * 86400);
    ASSERT_EQ(made.error, "");
    fs::create_directories(testsupport::DataDir(programData_.path()));
    std::ofstream(certPath()) << certutil::pemEncode({"CERTIFICATE", made.der});
    const auto r = testsupport::Run({"/usr/bin/certutil", "-A", "-d", "sql:" + db(), "-n", kNick, "-t", "P,,", "-i",
                                     certPath()});
    ASSERT_EQ(r.exit.status, 0) << r.output;
  }

  void installFresh() {
    ASSERT_EQ(agent({"-install"}).status, 0);
    calls();
  }

  static constexpr const char* kNick = "Kelvadro agent.kelvadro.com";
  TempDir home_;
  TempDir programData_;
  TempDir tools_;
  std::string bin_ = tools_ / "bin";
  std::string calls_ = tools_ / "calls";
  std::string path_ = bin_ + ":/usr/bin:/bin";
};

TEST_F(CertCommands, NoCertificate) {
  Result r = agent({"-verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.log, (Lines{"Cert not exists", "not valid"}));

  r = agent({"-uninstall"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.log, Lines{});
  EXPECT_EQ(calls(), Lines{});

  // The database is made when missing, then the certificate added as a trusted peer.
  r = agent({"-install"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.log, Lines{"Cert not exists"});
  EXPECT_EQ(calls(), (Lines{"-N -d sql:" + db() + " --empty-password",
                            "-A -d sql:" + db() + " -n " + kNick + " -t P,, -i " + certPath()}));
  EXPECT_EQ(storeEntries().size(), 1u);
  EXPECT_NE(storeEntries().at(0).find("P,,"), std::string::npos);

  r = agent({"-verify"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.log, Lines{"OK"});
  EXPECT_EQ(calls(), Lines{});
}

TEST_F(CertCommands, TrustedCertificate) {
  installFresh();
  const std::string cert = readAll(certPath());
  const std::string key = readAll(keyPath());

  // Already there: nothing changes, and the key file is not looked at.
  fs::remove(keyPath());
  Result r = agent({"-install"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.log, Lines{"Already installed"});
  EXPECT_EQ(readAll(certPath()), cert);
  EXPECT_FALSE(fs::exists(keyPath()));
  EXPECT_EQ(calls(), Lines{});

  // Forced: removed, new files, added again; one entry in the end.
  r = agent({"-install", "-force"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.log, Lines{});
  EXPECT_EQ(calls(), (Lines{"-D -d sql:" + db() + " -n " + kNick,
                            "-A -d sql:" + db() + " -n " + kNick + " -t P,, -i " + certPath()}));
  EXPECT_NE(readAll(certPath()), cert);
  EXPECT_NE(readAll(keyPath()), key);
  EXPECT_EQ(storeEntries().size(), 1u);
  EXPECT_EQ(agent({"-verify"}).log, Lines{"OK"});

  // Removed from the store; the files stay.
  const std::string newCert = readAll(certPath());
  r = agent({"-uninstall"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.log, Lines{});
  EXPECT_EQ(calls(), (Lines{"-D -d sql:" + db() + " -n " + kNick}));
  EXPECT_EQ(readAll(certPath()), newCert);
  EXPECT_EQ(storeEntries(), Lines{});

  r = agent({"-verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.log, (Lines{"x509: certificate signed by unknown authority", "not valid"}));
}

// Held as a CA ("C,,") the certificate is not valid for a server, as browsers see
// it too. Not held at all: "force" changes nothing, "-D" is not run.
TEST_F(CertCommands, UntrustedCertificate) {
  installFresh();
  ASSERT_EQ(testsupport::Run({"/usr/bin/certutil", "-M", "-d", "sql:" + db(), "-n", kNick, "-t", "C,,"}).exit.status, 0);
  Result r = agent({"-verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.log, (Lines{"x509: certificate signed by unknown authority", "not valid"}));

  ASSERT_EQ(testsupport::Run({"/usr/bin/certutil", "-D", "-d", "sql:" + db(), "-n", kNick}).exit.status, 0);
  const std::string cert = readAll(certPath());
  r = agent({"-install", "-force"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.log, Lines{"x509: certificate signed by unknown authority"});
  EXPECT_EQ(calls(), (Lines{"-A -d sql:" + db() + " -n " + kNick + " -t P,, -i " + certPath()}));
  EXPECT_NE(readAll(certPath()), cert);
  EXPECT_EQ(agent({"-verify"}).log, Lines{"OK"});
}

// Trusted, but outside its validity period; "install" adds a new one beside it.
TEST_F(CertCommands, ExpiredCertificate) {
  fs::create_directories(db());
  ASSERT_EQ(testsupport::Run({"/usr/bin/certutil", "-N", "-d", "sql:" + db(), "--empty-password"}).exit.status, 0);
  installExpired();

  Result r = agent({"-verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.log, (Lines{"x509: certificate has expired or is not yet valid", "not valid"}));

  // Expired and not trusted either: the validity period is not the only reason.
  const auto trust = [&](const char* flags) {
    return testsupport::Run({"/usr/bin/certutil", "-M", "-d", "sql:" + db(), "-n", kNick, "-t", flags}).exit.status;
  };
  ASSERT_EQ(trust(",,"), 0);
  EXPECT_EQ(agent({"-verify"}).log, (Lines{"x509: certificate signed by unknown authority", "not valid"}));
  ASSERT_EQ(trust("P,,"), 0);

  r = agent({"-install"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.log, Lines{"x509: certificate has expired or is not yet valid"});
  EXPECT_EQ(calls(), (Lines{"-A -d sql:" + db() + " -n " + kNick + " -t P,, -i " + certPath()}));
  EXPECT_EQ(storeEntries().size(), 2u);
  EXPECT_EQ(agent({"-verify"}).log, Lines{"OK"});
}

// The first of "verify", "uninstall", "install" decides.
TEST_F(CertCommands, OptionPrecedence) {
  installFresh();
  Result r = agent({"-install", "-verify", "-uninstall", "-force"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.log, Lines{"OK"});
  EXPECT_EQ(calls(), Lines{});

  r = agent({"-install", "-uninstall"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.log, Lines{});
  EXPECT_EQ(calls(), (Lines{"-D -d sql:" + db() + " -n " + kNick}));
}

TEST_F(CertCommands, UnreadableCertificateFile) {
  fs::create_directories(testsupport::DataDir(programData_.path()));
  const struct {
    std::string content;
    std::string fatal;
  } cases[] = {
      {"no block here\n", "failed to parse certificate PEM"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "failed to parse certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::ofstream(certPath()) << c.content;
    for (const char* option : {"-verify", "-install"}) {
      const Result r = agent({option});
      EXPECT_EQ(r.status, 1);
      ASSERT_EQ(r.log.size(), 1u);
      EXPECT_TRUE(r.log[0].starts_with(c.fatal)) << r.log[0];
    }
  }
  EXPECT_EQ(calls(), Lines{});
}

// Stand-ins for the utility: missing, failing with output, not startable.
TEST_F(CertCommands, UtilityFailures) {
  const std::string stub = bin_ + "/certutil";
  const struct {
    const char* name;
    std::string script;  // empty: no utility at all
    fs::perms perms;
    const char* option;
    Lines log;
  } cases[] = {
      {"missing", "", fs::perms(0755), "-install",
       {"Cert not exists", "", R"(install-cert: exec: "certutil": executable file not found in $PATH)"}},
      {"exit 3", "echo out one\necho err one >&2\necho out two\nexit 3\n", fs::perms(0755), "-install",
       {"Cert not exists", "out one", "err one", "out two", "install-cert: exit status 3"}},
      {"not executable", "exit 0\n", fs::perms(0644), "-install",
       {"Cert not exists", "", "install-cert: exec " + stub + ": Permission denied"}},
      {"uninstall exit 255", "echo cannot find it\nexit 255\n", fs::perms(0755), "-uninstall",
       {"cannot find it", "uninstall-cert: exit status 255"}},
  };
  path_ = bin_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(stub);
    if (!c.script.empty()) writeScript(stub, c.script, c.perms);
    if (std::string_view(c.option) == "-install") {
      fs::remove(certPath());
      fs::remove(keyPath());
    }
    const Result r = agent({c.option});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.log, c.log);
    // With "install" the new files are written before the utility runs.
    EXPECT_TRUE(fs::exists(certPath()));
    EXPECT_TRUE(fs::exists(keyPath()));
  }
}

// A failed removal under "force" ends the agent before anything is generated.
TEST_F(CertCommands, ForcedRemovalFailure) {
  installFresh();
  const std::string cert = readAll(certPath());
  const std::string key = readAll(keyPath());
  writeScript(bin_ + "/certutil", "echo \"$1\" refused\nexit 1\n");
  const Result r = agent({"-install", "-force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.log, (Lines{"-D refused", "uninstall-cert: exit status 1"}));
  EXPECT_EQ(readAll(certPath()), cert);
  EXPECT_EQ(readAll(keyPath()), key);
  EXPECT_EQ(storeEntries().size(), 1u);
}

}  // namespace
