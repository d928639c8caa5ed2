// Generation of the agent's key pair and self-signed server certificate.
#include "certutil/generate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <climits>
#include <string_view>
#include <vector>

#include "certutil/platform.h"
#include "util/log.h"

namespace certutil {

namespace {

// Wraps a C free function as a unique_ptr deleter, so each Owned<T, Free> frees its object with
// that function on every path out of scope, early returns included.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using X509Ptr = Owned<X509, X509_free>;
using NamePtr = Owned<X509_NAME, X509_NAME_free>;
using BnPtr = Owned<BIGNUM, BN_free>;
using IntegerPtr = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using TimePtr = Owned<ASN1_TIME, ASN1_TIME_free>;
using BitStringPtr = Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using BasicConstraintsPtr = Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using BioPtr = Owned<BIO, BIO_free_all>;

// The extended key usage is a stack of ASN1_OBJECTs: pop_free frees each pushed object and then
// the stack itself.
struct EkuFree {
  void operator()(EXTENDED_KEY_USAGE* eku) const { sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free); }
};
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, EkuFree>;
// GENERAL_NAMES_free frees the stack together with every GENERAL_NAME pushed onto it, so names
// that addGeneralName pushed are owned by this pointer.
struct NamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
using NamesPtr = std::unique_ptr<GENERAL_NAMES, NamesFree>;

// 3650 days in seconds: 3650 × 86400 = 315,360,000. Starting from std::time_t keeps the product in
// time_t width.
constexpr std::time_t kValidity = std::time_t{3650} * 24 * 60 * 60;
constexpr std::size_t kSerialBytes = 16;

// The address bytes of an IP address in text form: 4 for IPv4 (also when written
// as an IPv4-mapped IPv6 address), 16 for other IPv6; none for anything else.
std::optional<std::string> ipAddressBytes(const std::string& entry) {
  // The parser below tolerates signs and blanks that no address contains.
  if (entry.empty() || entry.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return std::nullopt;
  // a2i_IPADDRESS gives null for text that is not an address, and that entry then becomes a DNS
  // name.
  Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> ip(a2i_IPADDRESS(entry.c_str()));
  // A failed parse leaves an error on the queue. Clearing it stops a later opensslError from
  // reporting it for an unrelated failure.
  ERR_clear_error();
  if (!ip) return std::nullopt;
  std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ip.get())),
                    static_cast<std::size_t>(ASN1_STRING_length(ip.get())));
  // When the first 12 bytes equal the mapped prefix, erasing them leaves only the 4 IPv4 bytes. So
  // "::ffff:a.b.c.d" and "a.b.c.d" give the same entry.
  static constexpr std::string_view kMapped("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
  if (bytes.size() == 16 && std::string_view(bytes).substr(0, 12) == kMapped) bytes.erase(0, 12);
  return bytes;
}

// Appends one name of the given type: an OCTET STRING for GEN_IPADD, an IA5String otherwise. On
// any failure it frees what it made and returns false.
bool addGeneralName(GENERAL_NAMES* names, int type, const std::string& value) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_STRING* str = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
  if (!name || !str || !ASN1_STRING_set(str, value.data(), static_cast<int>(value.size()))) {
    GENERAL_NAME_free(name);
    ASN1_STRING_free(str);
    return false;
  }
  // set0 hands str to name, so from here freeing name also frees str.
  GENERAL_NAME_set0_value(name, type, str);
  if (!sk_GENERAL_NAME_push(names, name)) {
    GENERAL_NAME_free(name);
    return false;
  }
  return true;
}

// Subject and issuer: one RDN holding organizationName alone.
NamePtr organisationName(const std::string& org) {
  // Chooses PrintableString when every character allows it, else UTF8String. Null on failure,
  // which the caller reports through opensslError.
  NamePtr name(X509_NAME_new());
  const int type = isPrintable(org) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  if (!name || !X509_NAME_add_entry_by_NID(name.get(), NID_organizationName, type,
                                           reinterpret_cast<const unsigned char*>(org.data()),
                                           static_cast<int>(org.size()), -1, 0)) {
    return nullptr;
  }
  return name;
}

// A positive serial of exactly 16 bytes: top bit clear, next bit set.
IntegerPtr randomSerial() {
  std::array<unsigned char, kSerialBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return nullptr;
  // Clearing the top bit keeps the DER INTEGER positive with no extra zero byte. Setting the next
  // bit makes the first byte nonzero, so the encoding stays exactly 16 bytes: 0xFF becomes 0x7F,
  // and 0x00 becomes 0x40.
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x40);
  // BN_bin2bn reads the bytes big-endian, so bytes[0] is the most significant byte.
  BnPtr bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  return IntegerPtr(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
}

// Adds key usage (critical), extended key usage serverAuth (not critical), basic constraints
// (critical) and, when names are given, subject alternative names (not critical). The fourth
// argument of X509_add1_ext_i2d is the critical flag. False on the first failure.
bool addExtensions(X509* x, const Cert& cert) {
  BitStringPtr usage(ASN1_BIT_STRING_new());
  if (!usage || !ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) ||  // digitalSignature
      !ASN1_BIT_STRING_set_bit(usage.get(), 2, 1) ||             // keyEncipherment
      !X509_add1_ext_i2d(x, NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT)) {
    return false;
  }

  // OBJ_dup pushes a copy, because the stack's deleter frees every element and the object from
  // OBJ_nid2obj is not owned here.
  EkuPtr eku(sk_ASN1_OBJECT_new_null());
  ASN1_OBJECT* serverAuth = OBJ_nid2obj(NID_server_auth);
  if (!eku || !serverAuth || !sk_ASN1_OBJECT_push(eku.get(), OBJ_dup(serverAuth)) ||
      !X509_add1_ext_i2d(x, NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT)) {
    return false;
  }

  BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());  // cA false and no path length: 30 00
  if (!constraints || !X509_add1_ext_i2d(x, NID_basic_constraints, constraints.get(), 1, X509V3_ADD_DEFAULT)) {
    return false;
  }

  // With no names, the certificate carries no subject alternative name extension at all.
  if (cert.CommonName.empty()) return true;
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return false;
  // IP entries are held back and appended after all DNS entries. Each group keeps the order of
  // CommonName.
  std::vector<std::string> addresses;
  for (const std::string& entry : cert.CommonName) {
    if (auto ip = ipAddressBytes(entry)) {
      addresses.push_back(std::move(*ip));
    } else if (!addGeneralName(names.get(), GEN_DNS, entry)) {
      return false;
    }
  }
  for (const std::string& ip : addresses) {
    if (!addGeneralName(names.get(), GEN_IPADD, ip)) return false;
  }
  // Only a return of exactly 1 counts as success.
  return X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

}  // namespace

// Takes the oldest queued code and then empties the queue, so the next call does not see leftovers
// of this failure.
std::string opensslError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* lib = ERR_lib_error_string(code);
  const char* reason = ERR_reason_error_string(code);
  std::string text;
  if (lib) (text += lib) += ": ";
  // When OpenSSL has no reason text for the code, the numeric reason code stands in its place.
  text += reason ? reason : "error code " + std::to_string(ERR_GET_REASON(code));
  return text;
}

// Letters, digits and the listed punctuation only. Empty text gives true.
bool isPrintable(std::string_view text) {
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// "/a/b/cert.pem" gives the folder "/a/b", and a bare "cert.pem" gives ".". For "/cert.pem" the
// slash is at index 0, so the folder would be empty and becomes "/".
void checkAndCreate(const std::string& filePath) {
  const std::size_t slash = filePath.find_last_of(store::kPathSeparators);
  std::string folder = slash == std::string::npos ? "." : filePath.substr(0, slash);
  if (folder.empty()) folder = filePath.substr(0, 1);  // a file in the root folder
  if (pathExists(folder)) return;
  if (std::string err = store::makeFolders(folder); !err.empty()) qlog::Fatal("create cert: ", err);
}

// Encodes the key as SubjectPublicKeyInfo DER and parses it back, so the result holds only the
// public parts. The DER buffer is freed either way.
PkeyPtr publicKey(EVP_PKEY* key) {
  const int id = key ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC) return nullptr;
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return nullptr;
  const unsigned char* p = der;
  PkeyPtr pub(d2i_PUBKEY(nullptr, &p, len));
  OPENSSL_free(der);
  ERR_clear_error();
  return pub;
}

std::optional<PemBlock> pemBlockForKey(EVP_PKEY* key) {
  const int id = key ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
  std::string label;
  if (id == EVP_PKEY_RSA) {
    label = "RSA PRIVATE KEY";
  } else if (id == EVP_PKEY_EC) {
    label = "EC PRIVATE KEY";
    // Only a curve known by name can be written with its name as the parameters.
    char group[80];
    std::size_t groupLen = 0;
    if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLen)) {
      ERR_clear_error();
      qlog::Fatal("Unable to marshal ECDSA private key: unknown elliptic curve");
    }
  } else {
    return std::nullopt;
  }
  // The type-specific form: PKCS #1 RSAPrivateKey, SEC 1 ECPrivateKey.
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(key, &der);
  // An encoding failure ends the agent for EC keys but gives no block for RSA.
  if (len <= 0) {
    const std::string reason = opensslError();
    if (id == EVP_PKEY_EC) qlog::Fatal("Unable to marshal ECDSA private key: ", reason);
    return std::nullopt;
  }
  PemBlock block{std::move(label), std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len))};
  OPENSSL_free(der);
  return block;
}

// Writes with an empty header, so there are no header lines. Empty text on failure.
std::string pemEncode(const PemBlock& block) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), block.label.c_str(), "", reinterpret_cast<const unsigned char*>(block.der.data()),
                            static_cast<long>(block.der.size())) <= 0) {
    ERR_clear_error();
    return {};
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // The memory BIO's data lives only as long as bio, so it is copied into the string before bio is
  // freed.
  return std::string(data, static_cast<std::size_t>(len));
}

std::optional<PemBlock> firstPemBlock(std::string_view text) {
  // BIO_new_mem_buf takes an int length, so text past INT_MAX is not searched.
  if (text.size() > INT_MAX) text = text.substr(0, INT_MAX);
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  // A malformed block is skipped and the search goes on after it.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The pending count before and after a failed read shows whether the reader consumed input.
    // With no progress, or nothing left, the search stops instead of looping forever.
    const std::size_t before = BIO_pending(bio.get());
    const int ok = PEM_read_bio_ex(bio.get(), &name, &header, &data, &len, 0);
    std::optional<PemBlock> block;
    if (ok) block = PemBlock{name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    ERR_clear_error();
    if (block) return block;
    const std::size_t after = BIO_pending(bio.get());
    // Example: "junk" with no BEGIN line is consumed whole, after is 0, and the result is none.
    if (after == 0 || after >= before) return std::nullopt;
  }
}

// Builds the certificate in order: version 3, random serial, the same name as subject and issuer,
// validity, public key, extensions, and then the SHA-384 signature. Signing comes last so that it
// covers everything set before it. The fail lambda reads the OpenSSL queue at the moment of the
// failure.
DerResult createCertificate(const Cert& cert, EVP_PKEY* key, std::time_t notBefore, std::time_t notAfter) {
  auto fail = [] { return DerResult{{}, opensslError()}; };
  X509Ptr x(X509_new());
  if (!x || !X509_set_version(x.get(), X509_VERSION_3)) return fail();

  IntegerPtr serial = randomSerial();
  if (!serial || !X509_set_serialNumber(x.get(), serial.get())) return fail();

  NamePtr name = organisationName(cert.OrgName);
  if (!name || !X509_set_subject_name(x.get(), name.get()) || !X509_set_issuer_name(x.get(), name.get())) {
    return fail();
  }

  // UTCTime for the years 1950 to 2049, GeneralizedTime otherwise.
  TimePtr from(ASN1_TIME_set(nullptr, notBefore));
  TimePtr until(ASN1_TIME_set(nullptr, notAfter));
  if (!from || !until || !X509_set1_notBefore(x.get(), from.get()) || !X509_set1_notAfter(x.get(), until.get())) {
    return fail();
  }

  PkeyPtr pub = publicKey(key);
  // publicKey clears the error queue, so its failure gets a fixed text rather than opensslError.
  if (!pub) return DerResult{{}, "unsupported public key type"};
  if (!X509_set_pubkey(x.get(), pub.get())) return fail();

  if (!addExtensions(x.get(), cert)) return fail();

  // X509_sign returns the signature length, so zero or less is failure.
  if (X509_sign(x.get(), key, EVP_sha384()) <= 0) return fail();

  unsigned char* der = nullptr;
  const int len = i2d_X509(x.get(), &der);
  if (len <= 0) return fail();
  DerResult out{std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)), {}};
  OPENSSL_free(der);
  return out;
}

// Makes both folders first, then a P-384 EC key and the certificate. The certificate is written
// readable by all, the key readable by its owner only. Any failure ends the agent; a failure after
// the certificate is written leaves that file in place.
void Cert::Generate() const {
  checkAndCreate(CertPath);
  checkAndCreate(KeyPath);

  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  if (!key) qlog::Fatal(opensslError("key generation failed"));

  const std::time_t notBefore = std::time(nullptr);
  // notAfter lies 315,360,000 seconds (3650 days) after the current time.
  const std::time_t notAfter = std::time(nullptr) + kValidity;

  const DerResult made = createCertificate(*this, key.get(), notBefore, notAfter);
  if (!made.error.empty()) qlog::Fatal("Failed to create certificate: ", made.error);

  if (std::string err = store::writeFile(CertPath, pemEncode({"CERTIFICATE", made.der}), store::FileAccess::Public);
      !err.empty()) {
    qlog::Fatal(err);
  }
  const std::optional<PemBlock> keyBlock = pemBlockForKey(key.get());
  if (!keyBlock) qlog::Fatal("Unable to marshal ECDSA private key: unsupported key type");
  // The private key is for the agent's own user alone.
  if (std::string err = store::writeFile(KeyPath, pemEncode(*keyBlock), store::FileAccess::OwnerOnly);
      !err.empty()) {
    qlog::Fatal(err);
  }
}

}  // namespace certutil
