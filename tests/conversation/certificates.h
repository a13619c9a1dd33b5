// Certificates made at run time for the secure-conversation tests: a
// throw-away issuer and host certificates signed by it, good and bad, each
// written as PEM files into a folder of the test's own.  No key outlives
// the test.
#pragma once

#include <string>

struct x509_st;
struct evp_pkey_st;

namespace zw::test {

struct CertificateFiles {
  std::string certificate;  // PEM, the certificate (and nothing else)
  std::string key;          // PEM, its private key
};

class TestAuthority {
 public:
  // Makes the issuer's key and self-signed certificate in `folder`.
  explicit TestAuthority(const std::string& folder, const std::string& name = "authority");
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& certificateFile() const { return files_.certificate; }

  // A host certificate for the alternative names given ("IP:127.0.0.9,
  // DNS:HOSTA"), valid from `fromDays` to `toDays` days from now, issued by
  // this authority, or signed by its own key when selfSigned.
  CertificateFiles issue(const std::string& name, const std::string& altNames, long fromDays = -1,
                         long toDays = 30, bool selfSigned = false) const;
  // A stranger's host certificate that poses as this authority: the
  // authority's own name and serial number, but a key of its own and
  // signed by it (written as `file`.pem and .key).
  CertificateFiles impostor(const std::string& file, const std::string& altNames) const;

 private:
  // Writes a host certificate and its key as name.pem and name.key, and
  // frees both.
  CertificateFiles written(const std::string& name, x509_st* certificate,
                           evp_pkey_st* key) const;
  std::string folder_;
  std::string name_;  // the subject's common name
  CertificateFiles files_;
  void* key_ = nullptr;          // EVP_PKEY*
  void* certificate_ = nullptr;  // X509*
};

}  // namespace zw::test
