#pragma once

// Certificates for tests, made with OpenSSL at run time: a throw-away
// certificate authority and server certificates for 127.0.0.1 and localhost
// signed by it, as PEM texts and files. No key is ever kept in the sources.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace tarnwick::server::testing {

namespace tls_detail {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Throws unless ok, with OpenSSL's reasons for the failure, oldest first.
// (The process tests use these helpers without the server library, whose
// own OpenSSL reason is therefore not at hand here.)
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::string why;
  char text[256];
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    ERR_error_string_n(e, text, sizeof text);
    why += why.empty() ? ": " : "; ";
    why += text;
  }
  if (why.empty()) why = " (OpenSSL gave no reason)";
  throw std::runtime_error(std::string("test certificate: ") + what + why);
}

inline Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key generation");
  return k;
}

inline void addExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key named cn, signed by issuer (itself when null).
inline Cert makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  Cert x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  if (!issuer) {
    addExt(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x.get(), signer, NID_basic_constraints, "CA:FALSE");
    addExt(x.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExt(x.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  check(X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return x;
}

inline std::string pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, n);
  BIO_free(b);
  return out;
}

inline std::string pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, n);
  BIO_free(b);
  return out;
}

}  // namespace tls_detail

// A server certificate and its key, in PEM.
struct Issued {
  std::string cert;
  std::string key;
};

// A certificate authority that lives for the test.
class TestCA {
 public:
  TestCA() : key_(tls_detail::newKey()), cert_(tls_detail::makeCert(key_.get(), "tarnwick test CA", nullptr, nullptr, 1)) {}

  // The authority's certificate, for clients to trust.
  std::string CertPEM() const { return tls_detail::pem(cert_.get()); }

  // A new key and a certificate for it, named cn, for 127.0.0.1 and localhost.
  Issued Issue(const std::string& cn) {
    auto key = tls_detail::newKey();
    auto cert = tls_detail::makeCert(key.get(), cn, cert_.get(), key_.get(), ++serial_);
    return {tls_detail::pem(cert.get()), tls_detail::pem(key.get())};
  }

 private:
  tls_detail::Key key_;
  tls_detail::Cert cert_;
  long serial_ = 1;
};

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  // Written beside and renamed, as an operator's tools replace such files.
  auto tmp = path;
  tmp += ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(tmp, path);
}

}  // namespace tarnwick::server::testing
