#pragma once

#include "internal/receiver/base/error.hpp"

#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace tarnwick::server {

// What tells that a file changed: its size and modification time.
struct FileStamp {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type mtime{};
  bool operator==(const FileStamp&) const = default;
};

// The certificate and key of the HTTPS listener, read from PEM files (the
// certificate file may hold the chain after it), and the server context made
// from them: TLS 1.2 and 1.3 only, with the cipher suites of Mozilla's
// "intermediate" profile. The pair can be read again while connections use
// the one before: each connection keeps the context it began with.
class TlsCredentials {
 public:
  // Reads both files. The error names the variable that gave the file
  // (RECEIVER_TLS_CERT or RECEIVER_TLS_KEY) and the cause, never the key.
  static Result<std::shared_ptr<TlsCredentials>> Load(std::string cert_path, std::string key_path);

  // The context for a new connection. Thread-safe.
  std::shared_ptr<boost::asio::ssl::context> Current() const;

  // Reads the files again when their size or modification time changed since
  // the last reading, or always when forced. True when a new pair is in use,
  // false when nothing changed; an error leaves the pair in use as it was.
  // Thread-safe.
  Result<bool> Reload(bool force);

  const std::string& CertPath() const { return cert_path_; }

 private:
  TlsCredentials(std::string cert_path, std::string key_path)
      : cert_path_(std::move(cert_path)), key_path_(std::move(key_path)) {}

  std::pair<FileStamp, FileStamp> stamps() const;

  const std::string cert_path_;
  const std::string key_path_;
  mutable std::mutex mu_;  // guards ctx_ and stamps_
  std::shared_ptr<boost::asio::ssl::context> ctx_;
  std::pair<FileStamp, FileStamp> stamps_;
};

}  // namespace tarnwick::server
