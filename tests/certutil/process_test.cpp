// The process runner, the search rule and the utility's arguments for each store.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certutil/cert.h"
#include "certutil/generate.h"
#include "certutil/platform.h"
#include "certutil/process.h"
#include "agent_process.h"

namespace certutil {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A throwaway folder, removed with its content.
using TempFolder = testsupport::TempDir;

// Sets PATH for one test and puts the old value back.
class ScopedPath {
 public:
  // Saves PATH only when it is set; if PATH was unset, old_ stays empty and the destructor sets
  // PATH to an empty string rather than removing it.
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Writes a shell script with its own shebang line and then sets its permissions; the default 0755
// makes it runnable, while 0644 gives a file that exists but cannot be executed.
void writeScript(const std::string& path, const std::string& body, fs::perms perms = fs::perms(0755)) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, perms);
}

// On POSIX, empty and relative entries such as "rel" and "./x" are dropped, and "/b/" still yields
// "/b/certutil". On Windows, an empty PATHEXT gives .com, .exe, .bat and .cmd in that order,
// quotes around "C:\P Q" are removed, ".\rel" is dropped and a UNC share is kept. A given PATHEXT
// skips its empty item and keeps each extension's case.
TEST(SearchRule, Candidates) {
  const struct {
    const char* path;
    const char* pathext;
    bool windows;
    Strings want;
  } cases[] = {
      {"/a::rel:./x:/b/", "", false, {"/a/certutil", "/b/certutil"}},
      {"", "", false, {}},
      {R"(C:\W;;.\rel;"C:\P Q";\\srv\share\)", "", true,
       {R"(C:\W\certutil.com)", R"(C:\W\certutil.exe)", R"(C:\W\certutil.bat)", R"(C:\W\certutil.cmd)",
        R"(C:\P Q\certutil.com)", R"(C:\P Q\certutil.exe)", R"(C:\P Q\certutil.bat)", R"(C:\P Q\certutil.cmd)",
        R"(\\srv\share\certutil.com)", R"(\\srv\share\certutil.exe)", R"(\\srv\share\certutil.bat)",
        R"(\\srv\share\certutil.cmd)"}},
      {R"(C:\Windows\system32)", ".EXE;;.CMD", true, {R"(C:\Windows\system32\certutil.EXE)", R"(C:\Windows\system32\certutil.CMD)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(searchCandidates("certutil", c.path, c.pathext, {c.windows}), c.want);
  }
}

// Arguments without spaces or quotes pass unchanged, backslashes included. An empty argument
// becomes "", and a quote gets a backslash. Trailing backslashes are doubled before the closing
// quote, and in "x\\"y z" the two backslashes before the quote become four plus one.
TEST(SearchRule, WindowsCommandLine) {
  const struct {
    Strings args;
    std::string want;
  } cases[] = {
      {{"-addstore", "root", R"(C:\ProgramData\Kelvadro\quarlin-agent\cert.pem)"},
       R"(-addstore root C:\ProgramData\Kelvadro\quarlin-agent\cert.pem)"},
      {{"-addstore", "root", R"(C:\Program Data\cert.pem)"}, R"(-addstore root "C:\Program Data\cert.pem")"},
      {{""}, R"("")"},
      {{R"(a"b)"}, R"("a\"b")"},
      {{R"(C:\dir with space\)"}, R"("C:\dir with space\\")"},
      {{R"(x\\"y z)"}, R"("x\\\\\"y z")"},
      {{R"(a\b)"}, R"(a\b)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(windowsCommandLine(c.args), c.want);
  }
}

TEST(Runner, OutputArgumentsAndStatus) {
  TempFolder tmp;
  // The folder first/tool comes earlier in PATH but is not a runnable file, so the search must go
  // on to second/tool.
  fs::create_directories(tmp / "first/tool");  // a folder of that name is passed over
  fs::create_directories(tmp / "second");
  // The script prints each argument in brackets, then one line to stderr and one to stdout, so the
  // expected output shows both streams merged in the order they were written.
  writeScript(tmp / "second/tool",
              "for a in \"$@\"; do echo \"[$a]\"; done\n"
              "echo to-err >&2\necho to-out\n"
              "[ \"$1\" = kill ] && kill -TERM $$\n"
              "exit \"${CODE:-0}\"\n");
  ScopedPath path(tmp / "first" + ":" + tmp / "second");

  // Arguments reach the child without shell expansion: "$HOME" stays literal, the empty argument
  // still gives "[]" and the quotes survive.
  ProcessResult r = runProcess("tool", {"a b", "", "\"q\"", "$HOME"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "[a b]\n[]\n[\"q\"]\n[$HOME]\nto-err\nto-out\n");

  ::setenv("CODE", "300", 1);  // the child inherits the environment; 300 wraps to 44
  r = runProcess("tool", {});
  ::unsetenv("CODE");
  // A non-zero exit is reported both as the error text "exit status N" and as exitCode.
  EXPECT_EQ(r.error, "exit status 44");
  EXPECT_EQ(r.exitCode, 44);
  EXPECT_EQ(r.output, "to-err\nto-out\n");

  // kill -TERM $$ ends the script's own shell, so the error names the signal while the output
  // written before it is kept.
  r = runProcess("tool", {"kill"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.error, "signal: Terminated");
  EXPECT_EQ(r.output, "[kill]\nto-err\nto-out\n");
}

TEST(Runner, NotFoundAndNotStartable) {
  TempFolder tmp;
  writeScript(tmp / "here", "exit 0\n");
  writeScript(tmp / "plain", "exit 0\n", fs::perms(0644));

  // Empty and relative entries would mean the current folder, which is not searched.
  const fs::path cwd = fs::current_path();
  // The runnable "here" sits in the current folder, so a search that honoured ":" or "." would
  // find it; the old folder is restored before the checks.
  fs::current_path(tmp.path());
  ScopedPath path(":.:" + tmp / "none");
  ProcessResult r = runProcess("here", {});
  fs::current_path(cwd);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, R"(exec: "here": executable file not found in $PATH)");
  EXPECT_EQ(r.output, "");

  ::setenv("PATH", tmp.path().c_str(), 1);
  r = runProcess("plain", {});
  EXPECT_FALSE(r.started);
  // A file that is found but lacks execute permission is not started, and the message uses its
  // full path.
  EXPECT_EQ(r.error, "exec " + tmp / "plain" + ": Permission denied");
}

TEST(StorePlans, Arguments) {
  const Cert cert{{"agent.kelvadro.com"}, "Kelvadro", "/d/cert.pem", "/d/key.pem"};
  // The nickname is the organisation and the first host joined by a space, or just the
  // organisation when there are no hosts.
  EXPECT_EQ(store::nickname(cert), "Kelvadro agent.kelvadro.com");
  EXPECT_EQ(store::nickname(Cert{{}, "Kelvadro", "", ""}), "Kelvadro");

  using Runs = std::vector<Strings>;
  // With false as the second argument, a "-N" run creating an empty-password database comes before
  // the add; the folder always gets a "sql:" prefix.
  EXPECT_EQ(store::nssInstallPlan("/h/.pki/nssdb", false, "N", "/d/c.pem").runs,
            (Runs{{"-N", "-d", "sql:/h/.pki/nssdb", "--empty-password"},
                  {"-A", "-d", "sql:/h/.pki/nssdb", "-n", "N", "-t", "P,,", "-i", "/d/c.pem"}}));
  EXPECT_EQ(store::nssInstallPlan("/h/.pki/nssdb", true, "N", "/d/c.pem").runs,
            (Runs{{"-A", "-d", "sql:/h/.pki/nssdb", "-n", "N", "-t", "P,,", "-i", "/d/c.pem"}}));
  EXPECT_EQ(store::nssUninstallPlan("/h/.pki/nssdb", "N").runs, (Runs{{"-D", "-d", "sql:/h/.pki/nssdb", "-n", "N"}}));
  EXPECT_EQ(store::windowsInstallPlan(R"(C:\P\cert.pem)").runs, (Runs{{"-addstore", "root", R"(C:\P\cert.pem)"}}));
  EXPECT_EQ(store::windowsUninstallPlan("0123abcd").runs, (Runs{{"-delstore", "root", "0123abcd"}}));
}

// The expected value is computed independently as SHA-1 over the DER of the first PEM block,
// written as lowercase hex: 20 bytes give 40 characters.
TEST(Fingerprint, Sha1OfTheDer) {
  TempFolder tmp;
  const Cert cert{{"h"}, "O", tmp / "d/cert.pem", tmp / "d/key.pem"};
  cert.Generate();
  std::ifstream in(cert.CertPath);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::optional<PemBlock> block = firstPemBlock(pem);
  ASSERT_TRUE(block);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  ASSERT_TRUE(EVP_Digest(block->der.data(), block->der.size(), md, &mdLen, EVP_sha1(), nullptr));
  std::string want;
  for (unsigned int i = 0; i < mdLen; ++i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    want += buf;
  }
  EXPECT_EQ(cert.Fingerprint(), want);
  EXPECT_EQ(want.size(), 40u);
}

// Fingerprint ends the whole process with status 1, first for a missing file and then for one with
// no PEM block; each pattern must match the end of the output.
TEST(FingerprintDeathTest, MissingOrUnreadable) {
  TempFolder tmp;
  const Cert cert{{"h"}, "O", tmp / "cert.pem", tmp / "key.pem"};
  EXPECT_EXIT(cert.Fingerprint(), testing::ExitedWithCode(1), " Cert not exists\n$");
  std::ofstream(cert.CertPath) << "nothing\n";
  EXPECT_EXIT(cert.Fingerprint(), testing::ExitedWithCode(1), " failed to parse certificate PEM\n$");
}

}  // namespace
}  // namespace certutil
