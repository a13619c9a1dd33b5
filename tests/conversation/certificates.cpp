/*
 * Makes throw-away P-256 keys and X.509 version 3 certificates with OpenSSL, and writes each as
 * PEM files for the secure-conversation tests. The TestAuthority constructor makes a self-signed
 * authority certificate with serial 1, keeps its key and certificate for signing, and writes both
 * to the folder. issue then signs host certificates with that key, or self-signs them, taking
 * serial numbers from a counter shared by every authority in the process. impostor makes a
 * certificate with the authority's name and serial but a key of its own. Both hand their new key
 * and certificate to written, which writes and frees them, so only the authority's pair lives on,
 * until its destructor.
 */
#include "tests/conversation/certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace zw::test {
namespace {

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("cannot make a key");
  return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Setting issuer and subject lets extension values refer to either. With no config database,
  // each value must be written out in full.
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!extension) throw std::runtime_error("bad extension " + value);
  // X509_add_ext stores its own copy, so the extension made here is freed right after.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `name`, signed by issuerKey; issuer null
// makes it self-signed.
X509* makeCertificate(EVP_PKEY* key, const std::string& name, X509* issuer, EVP_PKEY* issuerKey,
                      long fromDays, long toDays, bool authority, const std::string& altNames,
                      long serial) {
  X509* certificate = X509_new();
  // A version field of 2 means X.509 version 3, the version that carries the extensions added
  // below.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  // Validity is counted in days of 86400 seconds from now, so -1 makes a certificate valid from a
  // day back.
  X509_gmtime_adj(X509_getm_notBefore(certificate), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(certificate), toDays * 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("zelwire tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // With no issuer the subject names itself as issuer; signed with its own key, the certificate is
  // then self-signed.
  X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : subject);
  X509* signer = issuer ? issuer : certificate;
  if (authority) {
    // An authority gets CA:TRUE and may sign certificates and revocation lists. A host gets
    // CA:FALSE, server authentication and, when given, alternative names such as IP or DNS
    // entries.
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
    if (!altNames.empty()) addExtension(certificate, signer, NID_subject_alt_name, altNames);
  }
  if (X509_sign(certificate, issuerKey, EVP_sha256()) == 0)
    throw std::runtime_error("cannot sign " + name);
  return certificate;
}

void writePem(const std::string& path, X509* certificate, EVP_PKEY* key) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (!file) throw std::runtime_error("cannot write " + path);
  // A null certificate means the key is written, unencrypted. The file is closed before the result
  // is checked, so it is closed either way.
  const int ok = certificate ? PEM_write_X509(file, certificate)
                             : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr,
                                                    nullptr);
  std::fclose(file);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

constexpr long kSerial = 1;  // the authority's own

}  // namespace

TestAuthority::TestAuthority(const std::string& folder, const std::string& name)
    : folder_(folder), name_("zelwire test " + name) {
  EVP_PKEY* key = newKey();
  // The authority signs itself with its own key and is valid from a day back for 30 days.
  X509* certificate = makeCertificate(key, name_, nullptr, key, -1, 30, true, "", kSerial);
  key_ = key;
  certificate_ = certificate;
  files_.certificate = folder + "/" + name + ".pem";
  files_.key = folder + "/" + name + ".key";
  writePem(files_.certificate, certificate, nullptr);
  writePem(files_.key, nullptr, key);
}

CertificateFiles TestAuthority::written(const std::string& name, X509* certificate,
                                        EVP_PKEY* key) const {
  CertificateFiles files{folder_ + "/" + name + ".pem", folder_ + "/" + name + ".key"};
  writePem(files.certificate, certificate, nullptr);
  writePem(files.key, nullptr, key);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return files;
}

TestAuthority::~TestAuthority() {
  // Held as void*, the two objects are cast back to their OpenSSL types to be freed.
  X509_free(static_cast<X509*>(certificate_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

CertificateFiles TestAuthority::issue(const std::string& name, const std::string& altNames,
                                      long fromDays, long toDays, bool selfSigned) const {
  // The counter is shared by every authority in the process and incremented before use. The first
  // issued certificate gets serial 101, and none takes the authority's serial 1.
  static long serial = 100;
  EVP_PKEY* key = newKey();
  X509* certificate =
      makeCertificate(key, name, selfSigned ? nullptr : static_cast<X509*>(certificate_),
                      selfSigned ? key : static_cast<EVP_PKEY*>(key_), fromDays, toDays, false,
                      altNames, ++serial);
  return written(name, certificate, key);
}

CertificateFiles TestAuthority::impostor(const std::string& file,
                                         const std::string& altNames) const {
  EVP_PKEY* key = newKey();
  // Signed with its own new key, not the authority's, though its name and serial match the
  // authority's certificate.
  return written(file, makeCertificate(key, name_, nullptr, key, -1, 30, false, altNames, kSerial),
                 key);
}

}  // namespace zw::test
