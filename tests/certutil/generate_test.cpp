// What Generate writes, read back with OpenSSL: every field of the certificate,
// the key file, the PEM layout and the folder rules.
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certutil/cert.h"
#include "certutil/generate.h"
#include "agent_process.h"

namespace certutil {
namespace {

namespace fs = std::filesystem;

// Deleter for X509Ptr, so each parsed certificate is released with X509_free when the pointer
// leaves scope, including when an ASSERT leaves a test early.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Uppercase hex pairs joined by single spaces, the form the expected strings in these tests use:
// bytes 0x30 0x00 give "30 00", and an empty range gives "".
std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    // The high nibble comes first, so byte 0xA0 gives "A0".
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xF];
  }
  return out;
}
// Overload for OpenSSL strings, such as extension values, read through their data pointer and
// length.
std::string hex(const ASN1_STRING* s) {
  return hex(ASN1_STRING_get0_data(s), static_cast<std::size_t>(ASN1_STRING_length(s)));
}
// Overload for plain text, used to build the expected hex of a host name such as "a.example".
std::string hex(std::string_view s) { return hex(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

// The whole file as bytes; a file that cannot be opened gives an empty string, which the later
// assertions then reject.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// d2i_X509 moves p past what it read; the result is null when the bytes are not a certificate, and
// callers ASSERT on it.
X509Ptr parseDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Reads only the first certificate of the PEM text; null when there is none, which is how tests
// tell that a file holds a certificate.
X509Ptr readCertFile(const std::string& path) {
  const std::string pem = readAll(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr x(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return x;
}

// With der null, i2d_X509_NAME allocates the buffer itself; it is copied into the string and
// freed, so names compare byte for byte.
std::string nameDer(const X509_NAME* name) {
  unsigned char* der = nullptr;
  const int len = i2d_X509_NAME(name, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The extensions as "nid critical value-bytes", in order.
std::vector<std::string> extensions(const X509* x) {
  std::vector<std::string> out;
  for (int i = 0; i < X509_get_ext_count(x); ++i) {
    X509_EXTENSION* ext = X509_get_ext(x, i);
    // For example "basicConstraints critical 30 00"; a non-critical extension has a single space
    // between name and bytes.
    out.push_back(std::string(OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(ext)))) +
                  (X509_EXTENSION_get_critical(ext) ? " critical " : " ") + hex(X509_EXTENSION_get_data(ext)));
  }
  return out;
}

// A fresh P-384 key for each call; null on failure, which every caller checks with ASSERT_TRUE.
PkeyPtr newKey() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384")); }

// A throwaway folder, removed with its content.
using TempFolder = testsupport::TempDir;

// Both files sit under tmp/base, where neither "Kelvadro" nor "quarlin-agent" exists yet, so
// Generate must create two folders.
Cert agentCert(const TempFolder& tmp) {
  return Cert{{"agent.kelvadro.com"}, "Kelvadro", tmp / "base/Kelvadro/quarlin-agent/cert.pem",
              tmp / "base/Kelvadro/quarlin-agent/key.pem"};
}

// The folder modes need a known umask; restored when the test ends.
class UmaskZero {
 public:
  // umask returns the previous mask, kept so the destructor can restore it; with a zero mask, the
  // modes on disk are exactly the ones Generate requests.
  UmaskZero() : old_(::umask(0)) {}
  ~UmaskZero() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(Generate, CertificateFields) {
  TempFolder tmp;
  const Cert cert = agentCert(tmp);
  // Clock readings on both sides of Generate bound the notBefore time, since the second may change
  // during the call.
  const std::time_t before = std::time(nullptr);
  cert.Generate();
  const std::time_t after = std::time(nullptr);

  X509Ptr x = readCertFile(cert.CertPath);
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);

  // Signature algorithm: ecdsa-with-SHA384 without parameters, the same inside and out.
  const X509_ALGOR* outer = nullptr;
  // The first argument is null because only the outer algorithm identifier is needed, not the
  // signature bits.
  X509_get0_signature(nullptr, &outer, x.get());
  const X509_ALGOR* inner = X509_get0_tbs_sigalg(x.get());
  for (const X509_ALGOR* alg : {outer, inner}) {
    const ASN1_OBJECT* oid = nullptr;
    int ptype = 0;
    X509_ALGOR_get0(&oid, &ptype, nullptr, alg);
    EXPECT_EQ(OBJ_obj2nid(oid), NID_ecdsa_with_SHA384);
    // V_ASN1_UNDEF means the parameters field is absent altogether, rather than present as NULL.
    EXPECT_EQ(ptype, V_ASN1_UNDEF);
  }

  // Subject: one RDN, organizationName "Kelvadro" as a PrintableString; issuer the same bytes.
  const std::string subject = nameDer(X509_get_subject_name(x.get()));
  // The explicit length 21 covers the 13 encoding bytes written as escapes plus the 8 letters of
  // the name.
  EXPECT_EQ(hex(subject), hex(std::string("\x30\x13\x31\x11\x30\x0F\x06\x03\x55\x04\x0A\x13\x08Kelvadro", 21)));
  // An issuer equal to the subject, byte for byte, is what makes the certificate self-issued.
  EXPECT_EQ(nameDer(X509_get_issuer_name(x.get())), subject);

  // Validity: from now, for exactly 3650 days (the two clock readings may straddle a second).
  const ASN1_TIME* from = X509_get0_notBefore(x.get());
  const ASN1_TIME* until = X509_get0_notAfter(x.get());
  EXPECT_EQ(ASN1_STRING_type(from), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(until), V_ASN1_UTCTIME);
  // X509_cmp_time returns 1 when the certificate time is later than t, so the two checks give
  // before <= notBefore <= after.
  std::time_t t = before - 1;
  EXPECT_GE(X509_cmp_time(from, &t), 1);
  t = after;
  EXPECT_LE(X509_cmp_time(from, &t), 0);
  int days = 0;
  int secs = 0;
  ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, from, until));
  EXPECT_EQ(days, 3650);
  // One extra second is allowed when the clock ticked between the two time readings taken inside
  // Generate.
  EXPECT_TRUE(secs == 0 || secs == 1) << secs;

  // Public key: P-384, uncompressed point of 97 bytes.
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  ASSERT_TRUE(pub);
  char group[64] = {};
  ASSERT_TRUE(EVP_PKEY_get_utf8_string_param(pub, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr));
  EXPECT_STREQ(group, "secp384r1");
  unsigned char point[200];
  std::size_t pointLen = 0;
  ASSERT_TRUE(EVP_PKEY_get_octet_string_param(pub, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLen));
  // 97 bytes is the 0x04 uncompressed-point prefix plus two 48-byte coordinates.
  EXPECT_EQ(pointLen, 97u);
  EXPECT_EQ(point[0], 0x04);

  // No unique identifiers; the four extensions in order, with their exact bytes.
  const ASN1_BIT_STRING* issuerUid = nullptr;
  const ASN1_BIT_STRING* subjectUid = nullptr;
  X509_get0_uids(x.get(), &issuerUid, &subjectUid);
  // Null pointers mean the optional unique-ID fields are absent from the certificate.
  EXPECT_EQ(issuerUid, nullptr);
  EXPECT_EQ(subjectUid, nullptr);
  EXPECT_EQ(extensions(x.get()),
            (std::vector<std::string>{
                "keyUsage critical 03 02 05 A0",
                "extendedKeyUsage 30 0A 06 08 2B 06 01 05 05 07 03 01",
                "basicConstraints critical 30 00",
                "subjectAltName 30 14 82 12 " + hex(std::string_view("agent.kelvadro.com")),
            }));

  // Verifying with the certificate's own public key shows that it is self-signed with the matching
  // private key.
  EXPECT_EQ(X509_verify(x.get(), pub), 1);
}

TEST(Generate, KeyFileMatchesAndServesTls) {
  TempFolder tmp;
  const Cert cert = agentCert(tmp);
  cert.Generate();

  // SEC 1: version 1, a 48-byte private value, [0] secp384r1, [1] the 97-byte point.
  const std::optional<PemBlock> block = firstPemBlock(readAll(cert.KeyPath));
  ASSERT_TRUE(block);
  EXPECT_EQ(block->label, "EC PRIVATE KEY");
  // Offsets below: 8 header bytes, the 48-byte private value ending at 56, 9 bytes of curve to 65,
  // 5 bytes of point header to 70, and 167 - 70 = 97 bytes of point.
  ASSERT_EQ(block->der.size(), 167u);
  const std::string_view der(block->der);
  EXPECT_EQ(hex(der.substr(0, 8)), "30 81 A4 02 01 01 04 30");
  EXPECT_EQ(hex(der.substr(56, 9)), "A0 07 06 05 2B 81 04 00 22");
  EXPECT_EQ(hex(der.substr(65, 5)), "A1 64 03 62 00");

  X509Ptr x = readCertFile(cert.CertPath);
  ASSERT_TRUE(x);
  unsigned char point[200];
  std::size_t pointLen = 0;
  ASSERT_TRUE(EVP_PKEY_get_octet_string_param(X509_get0_pubkey(x.get()), OSSL_PKEY_PARAM_PUB_KEY, point,
                                              sizeof point, &pointLen));
  // The public point stored in the key file must equal the one in the certificate, so the two
  // files belong together.
  EXPECT_EQ(hex(der.substr(70)), hex(point, pointLen));

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, cert.CertPath.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, cert.KeyPath.c_str(), SSL_FILETYPE_PEM), 1);
  // Loading both files into a TLS server context and checking the pair shows that a server can use
  // them as written.
  EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
  SSL_CTX_free(ctx);
}

// One block, base64 in 64-character lines, line feeds only, nothing else.
TEST(Generate, PemLayoutAndModes) {
  UmaskZero umask;
  TempFolder tmp;
  const Cert cert = agentCert(tmp);
  cert.Generate();

  // The certificate is for everyone to read, the private key for its owner only.
  for (const auto& [path, label, mode] :
       {std::tuple{cert.CertPath, "CERTIFICATE", 0644u}, {cert.KeyPath, "EC PRIVATE KEY", 0600u}}) {
    SCOPED_TRACE(path);
    const std::string text = readAll(path);
    ASSERT_FALSE(text.empty());
    // No carriage returns anywhere, so every line ends with a line feed only.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), std::string("-----BEGIN ") + label + "-----");
    EXPECT_EQ(lines.back(), std::string("-----END ") + label + "-----");
    std::string body;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      if (i + 2 < lines.size()) {
        EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
      }
      EXPECT_LE(lines[i].size(), 64u);
      EXPECT_EQ(lines[i].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                std::string::npos);
      body += lines[i];
    }
    // Padded base64 always comes in whole groups of 4 characters, so a length that is not a
    // multiple of 4 means a truncated body.
    EXPECT_EQ(body.size() % 4, 0u);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The 07777 mask also keeps the setuid, setgid and sticky bits, so any extra bit fails the
    // test.
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  // Both missing folders were made, with the full mode.
  for (const std::string& folder : {tmp / "base/Kelvadro", tmp / "base/Kelvadro/quarlin-agent"}) {
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    // Under the zero umask, each created folder keeps the full 0777 that is requested when it is
    // made.
    EXPECT_EQ(st.st_mode & 07777, 0777u) << folder;
  }
}

// Every generation is a new key and a new serial; the names stay.
TEST(Generate, ReplacesBothFilesWithNewKeyAndSerial) {
  TempFolder tmp;
  const Cert cert = agentCert(tmp);
  cert.Generate();
  const std::string firstKey = readAll(cert.KeyPath);
  X509Ptr first = readCertFile(cert.CertPath);
  // A key file left readable by everyone (as older installations wrote it) is
  // narrowed to its owner when it is replaced.
  ASSERT_EQ(::chmod(cert.KeyPath.c_str(), 0644), 0);
  cert.Generate();
  struct stat st;
  ASSERT_EQ(::stat(cert.KeyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string secondKey = readAll(cert.KeyPath);
  X509Ptr second = readCertFile(cert.CertPath);
  ASSERT_TRUE(first && second);

  EXPECT_NE(firstKey, secondKey);
  // EVP_PKEY_eq returns 1 only for equal keys; 0 and negative error values both count as different
  // here.
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(first.get()), X509_get0_pubkey(second.get())), 1);
  EXPECT_EQ(nameDer(X509_get_subject_name(first.get())), nameDer(X509_get_subject_name(second.get())));
  for (const X509* x : {first.get(), second.get()}) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
    // 16 content bytes each, and a positive INTEGER type.
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);  // not V_ASN1_NEG_INTEGER
    EXPECT_EQ(ASN1_STRING_length(serial), 16);
  }
  // A new serial on every generation, because a repeated serial for the same issuer name would
  // clash.
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(first.get()), X509_get0_serialNumber(second.get())), 0);
}

TEST(Generate, SubjectAlternativeNames) {
  const std::string a = hex(std::string_view("a.example"));
  const std::string b = hex(std::string_view("b.example"));
  const struct {
    std::vector<std::string> names;
    std::string san;  // value bytes; empty: no such extension
  } cases[] = {
      {{}, ""},
      {{"127.0.0.1"}, "30 06 87 04 7F 00 00 01"},
      {{"::1"}, "30 12 87 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
      {{"::ffff:10.0.0.1"}, "30 06 87 04 0A 00 00 01"},
      {{"a.example", "127.0.0.1", "b.example"}, "30 1C 82 09 " + a + " 82 09 " + b + " 87 04 7F 00 00 01"},
      {{"1.2.3"}, "30 07 82 05 31 2E 32 2E 33"},  // not an address: a DNS name as written
  };
  PkeyPtr key = newKey();
  ASSERT_TRUE(key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.empty() ? "(none)" : c.names.front());
    // Empty file paths, because createCertificate only builds DER and writes nothing; the validity
    // bounds are fixed so each run encodes the same times.
    const DerResult made = createCertificate(Cert{c.names, "Kelvadro", "", ""}, key.get(), 1700000000, 1800000000);
    ASSERT_EQ(made.error, "");
    X509Ptr x = parseDer(made.der);
    ASSERT_TRUE(x);
    const std::vector<std::string> exts = extensions(x.get());
    // Without names the subjectAltName extension is left out, and only the other three remain;
    // otherwise it is the fourth.
    if (c.san.empty()) {
      EXPECT_EQ(exts.size(), 3u);
    } else {
      ASSERT_EQ(exts.size(), 4u);
      EXPECT_EQ(exts[3], "subjectAltName " + c.san);
    }
  }
}

TEST(Generate, OrganisationStringType) {
  const struct {
    std::string org;
    int type;
  } cases[] = {
      {"Kelvadro", V_ASN1_PRINTABLESTRING},
      {"A-Z a.z 0:9 '()+,/=?", V_ASN1_PRINTABLESTRING},
      {"", V_ASN1_PRINTABLESTRING},
      {"K&R", V_ASN1_UTF8STRING},
      {"Kelvadro_1", V_ASN1_UTF8STRING},
      {"凱瓦卓諾", V_ASN1_UTF8STRING},
  };
  PkeyPtr key = newKey();
  ASSERT_TRUE(key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.org);
    // The single name "h" keeps the SAN fixed, so only the organisation's string type varies
    // between cases.
    const DerResult made = createCertificate(Cert{{"h"}, c.org, "", ""}, key.get(), 1700000000, 1800000000);
    ASSERT_EQ(made.error, "");
    X509Ptr x = parseDer(made.der);
    ASSERT_TRUE(x);
    const X509_NAME* subject = X509_get_subject_name(x.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_organizationName);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(ASN1_STRING_type(value), c.type);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          static_cast<std::size_t>(ASN1_STRING_length(value))),
              c.org);
    // The issuer is built from the same organisation, so it keeps the same string type and bytes.
    EXPECT_EQ(nameDer(X509_get_issuer_name(x.get())), nameDer(subject));
  }
}

// An end of validity from 2050 on is a GeneralizedTime.
TEST(Generate, TimesAfter2049AreGeneralized) {
  PkeyPtr key = newKey();
  ASSERT_TRUE(key);
  const std::time_t start = 2366841600;  // 2045-01-01
  const DerResult made = createCertificate(Cert{{"h"}, "O", "", ""}, key.get(), start, start + 3650LL * 86400);
  ASSERT_EQ(made.error, "");
  X509Ptr x = parseDer(made.der);
  ASSERT_TRUE(x);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(x.get())), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(x.get())), V_ASN1_GENERALIZEDTIME);
  // The expected end is start plus 3650 days, written in the four-digit-year form.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(X509_get0_notAfter(x.get())))),
            "20541230000000Z");
}

TEST(GenerateDeathTest, FolderFailures) {
  TempFolder tmp;
  std::ofstream(tmp / "file") << "x";
  // A file where a parent of the data folder should be: the folder cannot be made.
  const Cert blocked{{"h"}, "O", tmp / "file/Kelvadro/quarlin-agent/cert.pem", tmp / "file/Kelvadro/quarlin-agent/key.pem"};
  // EXPECT_EXIT runs Generate in a child process; the pattern allows for the log's date and time
  // prefix and requires exit code 1.
  EXPECT_EXIT(blocked.Generate(), testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ create cert: mkdir " + tmp / "file" + ": Not a directory\n$");
  // A file where the data folder itself should be: it exists, so opening the file fails.
  const Cert occupied{{"h"}, "O", tmp / "file/cert.pem", tmp / "file/key.pem"};
  EXPECT_EXIT(occupied.Generate(), testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ open " + tmp / "file/cert.pem" + ": Not a directory\n$");
  // The certificate file is written first; a key file that cannot be opened ends it after.
  fs::create_directories(tmp / "data/key.pem");
  const Cert badKey{{"h"}, "O", tmp / "data/cert.pem", tmp / "data/key.pem"};
  // Only the end of the message is anchored, so the date and time prefix is not matched here.
  EXPECT_EXIT(badKey.Generate(), testing::ExitedWithCode(1), "open " + tmp / "data/key.pem" + ": Is a directory\n$");
  // The certificate is written before the key file is opened, so it is still on disk after the
  // failed run.
  EXPECT_TRUE(readCertFile(tmp / "data/cert.pem"));
}

TEST(Keys, PublicKeyAndPemBlockByKind) {
  const struct {
    const char* type;
    const char* param;
    const char* label;  // nullptr: no block and no public key
  } cases[] = {
      {"EC", "P-384", "EC PRIVATE KEY"},
      {"EC", "P-256", "EC PRIVATE KEY"},
      {"RSA", nullptr, "RSA PRIVATE KEY"},
      {"ED25519", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // RSA needs a bit count, P-384 and P-256 need a curve name, and ED25519 takes no parameter,
    // hence the three keygen forms.
    PkeyPtr key(c.param ? EVP_PKEY_Q_keygen(nullptr, nullptr, c.type, c.param)
                        : std::string_view(c.type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                                            : EVP_PKEY_Q_keygen(nullptr, nullptr, c.type));
    ASSERT_TRUE(key);
    PkeyPtr pub = publicKey(key.get());
    const std::optional<PemBlock> block = pemBlockForKey(key.get());
    // For ED25519, both publicKey and pemBlockForKey give nothing.
    if (!c.label) {
      EXPECT_FALSE(pub);
      EXPECT_FALSE(block);
      continue;
    }
    ASSERT_TRUE(pub);
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), key.get()), 1);
    BIGNUM* priv = nullptr;
    // The public copy must carry no private value; the failed lookup leaves an entry in OpenSSL's
    // error queue, which is cleared so later checks do not see it.
    EXPECT_FALSE(EVP_PKEY_get_bn_param(pub.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv));
    BN_free(priv);
    ERR_clear_error();

    ASSERT_TRUE(block);
    EXPECT_EQ(block->label, c.label);
    // The labelled block reads back as the same key (the label names its encoding).
    const std::string pem = pemEncode(*block);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // PEM_read_bio_PrivateKey picks the decoder from the block's label, so a wrong label would
    // fail to read back.
    PkeyPtr back(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_TRUE(back);
    EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);
  }
}

// P-384 with another generator: a valid curve that has no name, so its key cannot
// be written with a named curve as its parameters.
PkeyPtr keyOnUnnamedCurve() {
  // Builds explicit curve parameters from P-384: the same p, a, b, order and cofactor, but the
  // generator doubled.
  EC_GROUP* p384 = EC_GROUP_new_by_curve_name(NID_secp384r1);
  BIGNUM* p = BN_new();
  BIGNUM* a = BN_new();
  BIGNUM* b = BN_new();
  EC_GROUP_get_curve(p384, p, a, b, nullptr);
  EC_POINT* g2 = EC_POINT_new(p384);
  // 2G lies on the same curve yet differs from the named generator, so the parameters no longer
  // match any named curve.
  EC_POINT_dbl(p384, g2, EC_GROUP_get0_generator(p384), nullptr);
  // 97 bytes is room for an uncompressed P-384 point.
  unsigned char gen[97];
  const std::size_t genLen = EC_POINT_point2oct(p384, g2, POINT_CONVERSION_UNCOMPRESSED, gen, sizeof gen, nullptr);
  BIGNUM* one = BN_new();
  BN_one(one);

  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_EC_FIELD_TYPE, SN_X9_62_prime_field, 0);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_P, p);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_A, a);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_B, b);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_EC_GENERATOR, gen, genLen);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_ORDER, EC_GROUP_get0_order(p384));
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_COFACTOR, one);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);

  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* domain = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &domain, EVP_PKEY_KEY_PARAMETERS, params);
  EVP_PKEY_CTX* gen_ctx = domain ? EVP_PKEY_CTX_new_from_pkey(nullptr, domain, nullptr) : nullptr;
  EVP_PKEY* key = nullptr;
  // A key is made only when the domain parameters were accepted; any earlier failure leaves key
  // null, and the test's ASSERT catches it.
  if (gen_ctx && EVP_PKEY_keygen_init(gen_ctx) > 0) EVP_PKEY_keygen(gen_ctx, &key);

  EVP_PKEY_CTX_free(gen_ctx);
  EVP_PKEY_free(domain);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(one);
  EC_POINT_free(g2);
  BN_free(b);
  BN_free(a);
  BN_free(p);
  EC_GROUP_free(p384);
  return PkeyPtr(key);
}

TEST(KeysDeathTest, EcKeyOnUnnamedCurve) {
  PkeyPtr key = keyOnUnnamedCurve();
  ASSERT_TRUE(key);
  char group[64];
  // No group name confirms that OpenSSL treats these parameters as unnamed.
  ASSERT_FALSE(EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr));
  // pemBlockForKey ends the process with exit code 1 instead of returning when the curve has no
  // name.
  EXPECT_EXIT(pemBlockForKey(key.get()), testing::ExitedWithCode(1),
              " Unable to marshal ECDSA private key: unknown elliptic curve\n$");
}

TEST(Pem, FirstWellFormedBlock) {
  // A well-formed block, reused as the text that the other cases embed.
  const std::string good = pemEncode({"THING", "abc"});
  const struct {
    std::string text;
    std::optional<std::string> label;
  } cases[] = {
      {good, "THING"},
      {"junk before\n" + good + "junk after", "THING"},
      {pemEncode({"FIRST", "1"}) + pemEncode({"SECOND", "2"}), "FIRST"},
      {"-----BEGIN BROKEN-----\n!!!!\n-----END BROKEN-----\n" + good, "THING"},
      {"-----BEGIN A-----\nYWJj\n-----END B-----\n", std::nullopt},
      {"no block here\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<PemBlock> block = firstPemBlock(c.text);
    ASSERT_EQ(block.has_value(), c.label.has_value());
    if (block) {
      EXPECT_EQ(block->label, *c.label);
    }
  }
  // The body decodes back to the exact bytes given to pemEncode.
  EXPECT_EQ(firstPemBlock(good)->der, "abc");
}

}  // namespace
}  // namespace certutil
