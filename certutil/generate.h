// Inner pieces of certificate generation and parsing, shared by the certificate
// commands and the tests.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "certutil/cert.h"

namespace certutil {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One PEM block: its label and the DER bytes it carries.
struct PemBlock {
  std::string label;
  std::string der;
};

// Makes sure the folder holding `filePath` exists, creating it with its parents
// (mode 0777). Fatal "create cert: <reason>" when that fails.
void checkAndCreate(const std::string& filePath);

// The public half of an RSA or EC private key; null for any other kind.
PkeyPtr publicKey(EVP_PKEY* key);

// "RSA PRIVATE KEY" (PKCS #1) for RSA, "EC PRIVATE KEY" (SEC 1) for EC, none for
// other kinds. Fatal "Unable to marshal ECDSA private key: <reason>" when an EC key
// cannot be encoded.
std::optional<PemBlock> pemBlockForKey(EVP_PKEY* key);

// The block as PEM text: BEGIN line, base64 in 64-character lines, END line, each
// ending in a line feed; no headers.
std::string pemEncode(const PemBlock& block);

// The first well-formed PEM block of the text, whatever its label.
std::optional<PemBlock> firstPemBlock(std::string_view text);

// The self-signed certificate for the names and organisation of `cert`, with the
// public half of `key` as its subject key and signed by `key`. Empty DER and an
// error text when it cannot be made.
struct DerResult {
  std::string der;
  std::string error;
};
DerResult createCertificate(const Cert& cert, EVP_PKEY* key, std::time_t notBefore, std::time_t notAfter);

// True when every character may stand in an ASN.1 PrintableString.
bool isPrintable(std::string_view text);

// The text of the oldest queued OpenSSL error (the queue is emptied), or
// `fallback` when there is none.
std::string opensslError(std::string_view fallback = "unknown error");

}  // namespace certutil
