#pragma once

// A small blocking HTTPS client for tests, beside the plain one in
// http_client.hpp: it trusts one certificate authority, checks the server's
// name, and reads responses with Beast's parser.

#include "internal/receiver/server/testing/http_client.hpp"

#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>

#include <string>

namespace tarnwick::server::testing {

class TlsConn {
 public:
  // Connects to the port of addr on 127.0.0.1; max_version (TLS1_2_VERSION,
  // say) caps what the client offers, 0 leaves OpenSSL's range.
  TlsConn(const std::string& addr, const std::string& ca_pem, int max_version = 0, int min_version = 0)
      : ctx_(boost::asio::ssl::context::tls_client), stream_(ioc_, ctx_) {
    ctx_.add_certificate_authority(boost::asio::buffer(ca_pem));
    ctx_.set_verify_mode(boost::asio::ssl::verify_peer);
    if (max_version) SSL_CTX_set_max_proto_version(ctx_.native_handle(), max_version);
    if (min_version) SSL_CTX_set_min_proto_version(ctx_.native_handle(), min_version);
    // Settings of the context reach a stream made before them only by hand.
    SSL_set_max_proto_version(stream_.native_handle(), max_version);
    SSL_set_min_proto_version(stream_.native_handle(), min_version);
    stream_.set_verify_callback(boost::asio::ssl::host_name_verification("127.0.0.1"));
    auto colon = addr.rfind(':');
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"),
                                      static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
    stream_.next_layer().connect(ep);
  }

  boost::system::error_code Handshake() {
    boost::system::error_code ec;
    stream_.handshake(boost::asio::ssl::stream_base::client, ec);
    return ec;
  }

  void Send(const std::string& bytes) { boost::asio::write(stream_, boost::asio::buffer(bytes)); }

  ClientResponse Read(bool head_only = false) { return ReadResponse(stream_, buf_, head_only); }

  ClientResponse Request(const std::string& method, const std::string& target, const std::string& headers = "",
                         const std::string& body = "") {
    Send(RequestBytes(method, target, headers, body));
    return Read(method == "HEAD");
  }

  // How the server's side ended, read to its end: eof after close_notify,
  // stream_truncated without it.
  boost::system::error_code ReadToEnd(std::string* received = nullptr) {
    char tmp[4096];
    for (;;) {
      boost::system::error_code ec;
      size_t n = stream_.read_some(boost::asio::buffer(tmp), ec);
      if (ec) return ec;
      if (received) received->append(tmp, n);
    }
  }

  // The common name of the certificate the server showed.
  std::string PeerName() {
    X509* x = SSL_get1_peer_certificate(stream_.native_handle());
    if (!x) return "";
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, name, sizeof name);
    X509_free(x);
    return name;
  }

  std::string Protocol() { return SSL_get_version(stream_.native_handle()); }

  boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& Stream() { return stream_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ssl::context ctx_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  boost::beast::flat_buffer buf_;
};

}  // namespace tarnwick::server::testing
