#include "internal/receiver/server/tls.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace tarnwick::server {
namespace {

namespace ssl = boost::asio::ssl;

// Mozilla's "intermediate" profile (version 5.7): the TLS 1.2 suites; TLS 1.3
// keeps OpenSSL's three default suites, which are the profile's.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* kCipherSuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:prime256v1:secp384r1";

constexpr const char* kCertVar = "RECEIVER_TLS_CERT";
constexpr const char* kKeyVar = "RECEIVER_TLS_KEY";

// The reason of OpenSSL's latest error, and the queue emptied.
std::string openSSLReason() {
  unsigned long code = ERR_peek_last_error();
  std::string reason;
  if (code != 0) {
    const char* r = ERR_reason_error_string(code);
    reason = r ? r : "error " + std::to_string(code);
  } else {
    reason = "unknown error";
  }
  ERR_clear_error();
  return reason;
}

Error invalid(const char* var, const std::string& message) {
  return Error(ErrorKind::kInvalidArgument, std::string(var) + ": " + message);
}

// The whole file, or the error that names var and the cause.
Result<std::string> readFile(const char* var, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return invalid(var, "cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return invalid(var, "cannot read " + path + ": " + std::strerror(errno));
  return out.str();
}

// Overwrites a text that held key material before it is freed.
struct Wiped {
  std::string text;
  ~Wiped() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// The size and modification time of path; zero for what cannot be read.
FileStamp fileStamp(const std::string& path) {
  FileStamp s;
#ifdef _WIN32
  // std::filesystem takes the time from the C runtime's stat, in whole
  // seconds: a file rewritten within the second of the last reading, at the
  // same size, would look unchanged. The file system keeps 100 ns steps.
  // The name is taken as the files are opened: in the ANSI code page.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
    s.size = (std::uintmax_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    // FILETIME counts 100 ns steps since 1601-01-01.
    constexpr std::int64_t kUnixEpoch = 116444736000000000;
    const FILETIME& t = data.ftLastWriteTime;
    std::int64_t ticks = (std::int64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    std::chrono::sys_time<std::chrono::nanoseconds> sys{std::chrono::nanoseconds((ticks - kUnixEpoch) * 100)};
    s.mtime = std::chrono::file_clock::from_sys(sys);
  }
#else
  std::error_code ec;
  s.size = std::filesystem::file_size(path, ec);
  if (ec) s.size = 0;
  s.mtime = std::filesystem::last_write_time(path, ec);
  if (ec) s.mtime = {};
#endif
  return s;
}

// A server context from a certificate chain and a private key in PEM; the
// error names the variable and the cause.
Result<std::shared_ptr<ssl::context>> makeServerContext(const std::string& cert_path, const std::string& key_path) {
  auto cert = readFile(kCertVar, cert_path);
  if (!cert) return cert.error();
  auto key_text = readFile(kKeyVar, key_path);
  if (!key_text) return key_text.error();
  Wiped key{std::move(*key_text)};

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Idle connections hold no read or write buffers.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_cipher_list(native, kCiphers) != 1 || SSL_CTX_set_ciphersuites(native, kCipherSuites) != 1 ||
      SSL_CTX_set1_groups_list(native, kGroups) != 1) {
    return Error(ErrorKind::kInternal, "TLS cipher configuration: " + openSSLReason());
  }
  SSL_CTX_set_dh_auto(native, 1);

  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(*cert), ec);
  if (ec) return invalid(kCertVar, cert_path + " holds no usable PEM certificate: " + ec.message());
  // The key is read on its own first, so that a key that is not one is told
  // from one that does not match.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key.text.data(), int(key.text.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!pkey) return invalid(kKeyVar, key_path + " holds no usable PEM private key: " + openSSLReason());
  if (SSL_CTX_use_PrivateKey(native, pkey.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return invalid(kKeyVar, "the key in " + key_path + " does not match the certificate in " + cert_path);
  }
  return ctx;
}

}  // namespace

Result<std::shared_ptr<TlsCredentials>> TlsCredentials::Load(std::string cert_path, std::string key_path) {
  std::shared_ptr<TlsCredentials> creds(new TlsCredentials(std::move(cert_path), std::move(key_path)));
  auto before = creds->stamps();
  auto ctx = makeServerContext(creds->cert_path_, creds->key_path_);
  if (!ctx) return ctx.error();
  creds->ctx_ = std::move(*ctx);
  creds->stamps_ = before;
  return creds;
}

std::shared_ptr<ssl::context> TlsCredentials::Current() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

std::pair<FileStamp, FileStamp> TlsCredentials::stamps() const {
  return {fileStamp(cert_path_), fileStamp(key_path_)};
}

Result<bool> TlsCredentials::Reload(bool force) {
  // Stamped before reading, so that a write during the reading is seen next time.
  auto now = stamps();
  {
    std::lock_guard lock(mu_);
    if (!force && now == stamps_) return false;
  }
  auto ctx = makeServerContext(cert_path_, key_path_);
  std::lock_guard lock(mu_);
  // A failed pair is not read again until the files change once more.
  stamps_ = now;
  if (!ctx) return ctx.error();
  ctx_ = std::move(*ctx);
  return true;
}

}  // namespace tarnwick::server
