// The trusted store on Linux: the user's shared NSS database, which the browsers
// read ($HOME/.pki/nssdb), changed with NSS's certutil and read with the NSS
// library. Also the files of the certificates.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <cert.h>
#include <certdb.h>
#include <nss.h>
#include <prerror.h>
#include <prtime.h>
#include <secerr.h>

#include "certutil/platform.h"

namespace certutil {

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace certutil

namespace certutil::store {

const std::string_view kPathSeparators = "/";

namespace {

std::string errnoText(int err) { return std::strerror(err); }

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

// The user's NSS database folder; empty when the user has no home folder.
std::string nssDbFolder() {
  const std::string home = homeFolder();
  return home.empty() ? std::string() : home + "/.pki/nssdb";
}

bool nssDbExists(const std::string& dir) { return !dir.empty() && pathExists(dir + "/cert9.db"); }

constexpr const char* kExpired = "x509: certificate has expired or is not yet valid";
constexpr const char* kUnknownAuthority = "x509: certificate signed by unknown authority";

// An NSS context on the user's database (read only), or without any database.
class NssContext {
 public:
  explicit NssContext(const std::string& dbDir) {
    const PRUint32 flags = NSS_INIT_READONLY | NSS_INIT_NOROOTINIT | NSS_INIT_NOMODDB | NSS_INIT_OPTIMIZESPACE;
    if (nssDbExists(dbDir)) ctx_ = NSS_InitContext(("sql:" + dbDir).c_str(), "", "", "", nullptr, flags);
    if (!ctx_) ctx_ = NSS_InitContext("", "", "", "", nullptr, flags | NSS_INIT_NOCERTDB);
  }
  ~NssContext() {
    if (ctx_) NSS_ShutdownContext(ctx_);
  }
  NssContext(const NssContext&) = delete;
  NssContext& operator=(const NssContext&) = delete;
  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  NSSInitContext* ctx_ = nullptr;
};

struct CertFree {
  void operator()(CERTCertificate* c) const { CERT_DestroyCertificate(c); }
};

bool verifiesAt(CERTCertDBHandle* db, CERTCertificate* cert, PRTime when) {
  SECCertificateUsage usages = 0;
  return CERT_VerifyCertificate(db, cert, PR_TRUE, certificateUsageSSLServer, when, nullptr, nullptr, &usages) ==
         SECSuccess;
}

}  // namespace

std::string makeFolders(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::string() : "mkdir " + path + ": " + errnoText(ENOTDIR);
  }
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (std::string err = makeFolders(path.substr(0, slash)); !err.empty()) return err;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return "mkdir " + path + ": " + errnoText(err);
  }
  return {};
}

std::string writeFile(const std::string& path, std::string_view data, FileAccess access) {
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return "open " + path + ": " + errnoText(errno);
  std::string err;
  // A file that existed keeps its old mode through O_TRUNC: narrow it before
  // anything is written. (Widening a key file some user narrowed is not done.)
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0777 & ~mode) != 0 && ::fchmod(fd, st.st_mode & mode & 0777) != 0) {
    err = "open " + path + ": " + errnoText(errno);
    ::close(fd);
    return err;
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = "write " + path + ": " + errnoText(n < 0 ? errno : EIO);
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && err.empty()) err = "close " + path + ": " + errnoText(errno);
  return err;
}

std::string readFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return out;
}

Plan installPlan(const Cert& cert) {
  const std::string dir = nssDbFolder();
  if (dir.empty()) return {"no home folder for the NSS database", {}};
  const bool exists = nssDbExists(dir);
  if (!exists) {
    if (std::string err = makeFolders(dir); !err.empty()) return {std::move(err), {}};
  }
  return nssInstallPlan(dir, exists, nickname(cert), cert.CertPath);
}

Plan uninstallPlan(const Cert& cert) {
  const std::string dir = nssDbFolder();
  if (dir.empty()) return {"no home folder for the NSS database", {}};
  return nssUninstallPlan(dir, nickname(cert));
}

std::string trustCheck(const std::string& der) {
  NssContext nss(nssDbFolder());
  if (!nss) return kUnknownAuthority;
  CERTCertDBHandle* db = CERT_GetDefaultCertDB();
  SECItem item{siDERCertBuffer, reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
               static_cast<unsigned int>(der.size())};
  // Finds the stored copy, with its trust, when the database holds this certificate.
  std::unique_ptr<CERTCertificate, CertFree> cert(CERT_NewTempCertificate(db, &item, nullptr, PR_FALSE, PR_TRUE));
  if (!cert) return kUnknownAuthority;
  if (verifiesAt(db, cert.get(), PR_Now())) return {};
  const PRErrorCode code = PORT_GetError();
  if (code != SEC_ERROR_EXPIRED_CERTIFICATE && code != SEC_ERROR_EXPIRED_ISSUER_CERTIFICATE) return kUnknownAuthority;
  // Outside its validity period: that alone is the reason only when the
  // certificate would be trusted inside it.
  PRTime notBefore = 0;
  PRTime notAfter = 0;
  if (CERT_GetCertTimes(cert.get(), &notBefore, &notAfter) != SECSuccess) return kUnknownAuthority;
  return verifiesAt(db, cert.get(), notBefore) ? kExpired : kUnknownAuthority;
}

}  // namespace certutil::store
