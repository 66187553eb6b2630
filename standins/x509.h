// X.509 work of the stand-ins: keys, a certificate authority, server and
// client certificates, PEM files.
//
// Keys are EC P-256. Certificates are X.509 v3, signed with SHA-256, with a
// random 127-bit serial number and a start one hour in the past (clock skew
// between the machines of a test). Private keys are written as unencrypted
// PKCS#8 PEM with mode 0600, certificates as PEM with mode 0644.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/error.h"

namespace qv6::standin {

template <auto Free>
struct OpenSslFree {
  template <class T>
  void operator()(T* p) const noexcept { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslFree<SSL_free>>;

struct CertPair {
  X509Ptr cert;
  PKeyPtr key;
};

enum class CertKind {
  authority,  // basicConstraints CA:TRUE (critical), keyCertSign and cRLSign
  server,     // CA:FALSE, digitalSignature, extendedKeyUsage serverAuth
  client,     // CA:FALSE, digitalSignature, extendedKeyUsage clientAuth
};

struct CertRequest {
  CertKind kind = CertKind::server;
  std::string commonName;
  std::vector<std::string> dnsNames;     // subjectAltName DNS entries
  std::vector<std::string> ipAddresses;  // subjectAltName IP entries
  int validDays = 3650;
};

// The text of OpenSSL's queued errors ("unknown error" when none), which are
// cleared.
std::string opensslError();

// A fresh EC P-256 key.
Result<PKeyPtr> generateKey();

// A certificate with a fresh key for `request`, signed by `issuer`, or
// self-signed when `issuer` is null. Fails on a DNS name or IP address that
// is not plainly one (nothing outside input reaches the extension syntax).
Result<CertPair> issueCertificate(const CertRequest& request, const CertPair* issuer);

// PEM writing and reading (see above for the modes).
Error writeCertificate(const std::string& path, X509* cert);
Error writePrivateKey(const std::string& path, EVP_PKEY* key);
Result<X509Ptr> loadCertificate(const std::string& path);
Result<PKeyPtr> loadPrivateKey(const std::string& path);

// A certificate with its key, checked to belong together.
Result<CertPair> loadCertPair(const std::string& certPath, const std::string& keyPath);

// The subject's common name of `cert`.
std::string commonNameOf(X509* cert);

}  // namespace qv6::standin
