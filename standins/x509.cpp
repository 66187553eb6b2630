/*
 * Makes keys and certificates with OpenSSL and moves them to and from PEM files. issueCertificate
 * builds a certificate around a fresh key, lets addExtensions fill in what its kind needs, and
 * signs it last. Writing goes through toPem into a memory BIO and then to an atomic file write;
 * loading goes the other way through openPem. Failures take their text from OpenSSL's error queue
 * through opensslError, which empties it.
 */
#include "standins/x509.h"

#include <arpa/inet.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "standins/files.h"

namespace qv6::standin {
namespace {

using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, OpenSslFree<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION_free>>;

bool plainDnsName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool plainIpAddress(const std::string& ip) {
  // Sixteen bytes hold the larger of the two, an IPv6 address; only the verdict is used, not the
  // parsed bytes.
  unsigned char buf[16];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

Error addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so ext still frees its own object; -1 appends at the end.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return Error("certificate extension " + std::string(OBJ_nid2sn(nid)) + ": " + opensslError());
  }
  return {};
}

Error addExtensions(X509* cert, X509* issuerCert, const CertRequest& request) {
  X509V3_CTX ctx;
  // Without an issuer the certificate stands in as its own, which is what self-signing needs.
  X509V3_set_ctx(&ctx, issuerCert != nullptr ? issuerCert : cert, cert, nullptr, nullptr, 0);
  bool ca = request.kind == CertKind::authority;
  if (auto err = addExtension(cert, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE")) {
    return err;
  }
  if (auto err = addExtension(cert, &ctx, NID_key_usage,
                              ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature")) {
    return err;
  }
  if (request.kind != CertKind::authority) {
    const char* usage = request.kind == CertKind::server ? "serverAuth" : "clientAuth";
    if (auto err = addExtension(cert, &ctx, NID_ext_key_usage, usage)) return err;
  }
  // The subject key identifier has to come before the authority one: for a self-signed certificate
  // the latter is looked up in the same certificate and must already be there.
  if (auto err = addExtension(cert, &ctx, NID_subject_key_identifier, "hash")) return err;
  if (auto err = addExtension(cert, &ctx, NID_authority_key_identifier, "keyid:always")) return err;

  std::string san;
  for (const auto& dns : request.dnsNames) {
    if (!plainDnsName(dns)) return Error("not a DNS name: " + dns);
    san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  }
  for (const auto& ip : request.ipAddresses) {
    if (!plainIpAddress(ip)) return Error("not an IP address: " + ip);
    san += (san.empty() ? "IP:" : ",IP:") + ip;
  }
  if (!san.empty()) return addExtension(cert, &ctx, NID_subject_alt_name, san);
  return {};
}

Result<std::string> toPem(int (*write)(BIO*, void*), void* object) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), object) != 1) return Error("PEM encoding: " + opensslError());
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The data pointer belongs to the BIO, so the bytes are copied out before bio is freed on
  // return.
  return std::string(data, static_cast<std::size_t>(size));
}

Result<BioPtr> openPem(const std::string& path) {
  auto text = readTextFile(path);
  if (!text) return text.error();
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || BIO_write(bio.get(), text->data(), static_cast<int>(text->size())) != static_cast<int>(text->size())) {
    return Error("read " + path + ": " + opensslError());
  }
  return bio;
}

}  // namespace

std::string opensslError() {
  std::string text;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, which ends the
  // loop.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown error" : text;
}

Result<PKeyPtr> generateKey() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Error("key generation: " + opensslError());
  return key;
}

Result<CertPair> issueCertificate(const CertRequest& request, const CertPair* issuer) {
  auto key = generateKey();
  if (!key) return key.error();
  X509Ptr cert(X509_new());
  BnPtr serial(BN_new());
  if (!cert || !serial) return Error("certificate: " + opensslError());

  // The chain stops at the first failure, so the queued error describes that step. Version 2 means
  // X.509 v3, as the field counts from zero. The end date counts from now, not from the start an
  // hour ago.
  bool ok = X509_set_version(cert.get(), 2) == 1 &&
            BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(cert.get()), request.validDays, 0, nullptr) != nullptr &&
            X509_set_pubkey(cert.get(), key->get()) == 1;
  // The name is a part of cert, not a copy, so the entry added below changes the certificate
  // directly.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(request.commonName.c_str()), -1, -1,
                                        0) == 1;
  X509* issuerCert = issuer != nullptr ? issuer->cert.get() : nullptr;
  // A self-signed certificate copies its own subject here, so the common name must have been added
  // before.
  ok = ok && X509_set_issuer_name(cert.get(), issuerCert != nullptr ? X509_get_subject_name(issuerCert) : subject) == 1;
  if (!ok) return Error("certificate for " + request.commonName + ": " + opensslError());

  // The signature covers the extensions, so they have to be complete before X509_sign runs.
  if (auto err = addExtensions(cert.get(), issuerCert, request)) return err;
  EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : key->get();
  if (X509_sign(cert.get(), signer, EVP_sha256()) == 0) {
    return Error("signing the certificate for " + request.commonName + ": " + opensslError());
  }
  return CertPair{std::move(cert), std::move(*key)};
}

Error writeCertificate(const std::string& path, X509* cert) {
  auto pem = toPem([](BIO* bio, void* object) { return PEM_write_bio_X509(bio, static_cast<X509*>(object)); }, cert);
  if (!pem) return pem.error();
  return writeFileAtomic(path, *pem, 0644);
}

Error writePrivateKey(const std::string& path, EVP_PKEY* key) {
  auto pem = toPem(
      [](BIO* bio, void* object) {
        return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(object), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key);
  if (!pem) return pem.error();
  return writeFileAtomic(path, *pem, 0600);
}

Result<X509Ptr> loadCertificate(const std::string& path) {
  auto bio = openPem(path);
  if (!bio) return bio.error();
  X509Ptr cert(PEM_read_bio_X509(bio->get(), nullptr, nullptr, nullptr));
  if (!cert) return Error("read certificate " + path + ": " + opensslError());
  return cert;
}

Result<PKeyPtr> loadPrivateKey(const std::string& path) {
  auto bio = openPem(path);
  if (!bio) return bio.error();
  PKeyPtr key(PEM_read_bio_PrivateKey(bio->get(), nullptr, nullptr, nullptr));
  if (!key) return Error("read private key " + path + ": " + opensslError());
  return key;
}

Result<CertPair> loadCertPair(const std::string& certPath, const std::string& keyPath) {
  auto cert = loadCertificate(certPath);
  if (!cert) return cert.error();
  auto key = loadPrivateKey(keyPath);
  if (!key) return key.error();
  if (X509_check_private_key(cert->get(), key->get()) != 1) {
    // The mismatch leaves entries in OpenSSL's queue; left there, they would turn up in the text
    // of a later, unrelated failure.
    ERR_clear_error();
    return Error("key " + keyPath + " does not belong to certificate " + certPath);
  }
  return CertPair{std::move(*cert), std::move(*key)};
}

std::string commonNameOf(X509* cert) {
  char buf[256] = {};
  // A negative result means that the subject has no common name. Names longer than 255 bytes are
  // cut to fit the buffer.
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf) < 0) return {};
  return buf;
}

}  // namespace qv6::standin
