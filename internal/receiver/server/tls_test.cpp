// HTTPS: the same service over TLS, its certificate pair and its reloading.
#include "internal/receiver/server/tls.hpp"

#include "internal/receiver/server/server.hpp"
#include "internal/receiver/server/testing/http_client.hpp"
#include "internal/receiver/server/testing/log_capture.hpp"
#include "internal/receiver/server/testing/slow_statistics.hpp"
#include "internal/receiver/server/testing/test_service.hpp"
#include "internal/receiver/server/testing/tls_client.hpp"
#include "internal/receiver/server/testing/tls_files.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tarnwick::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BasicAuth;
using testing::Conn;
using testing::LogCapture;
using testing::PaddedRequest;
using testing::ServiceOptions;
using testing::TestService;
using testing::TlsConn;
using testing::WriteFile;

// A whole header line with its CRLF, so it serves both as the headers argument of Request and
// inside requests written out by hand.
const std::string kAuth = BasicAuth(testing::kAdminUser, testing::kAdminPass);

// A certificate authority and a server pair, named "first", in files.
struct TlsFiles {
  // The members below are initialized before this body runs, in their order of declaration: dir
  // must stay ahead of cert and key, whose paths are built from it.
  TlsFiles() { Write(ca.Issue("first")); }
  // Tests declare their TlsFiles before the service, so the directory goes only after the server
  // that may read it again.
  ~TlsFiles() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Write(const testing::Issued& pair) {
    // The two files are replaced one after the other, so a reading in between finds the new
    // certificate with the old key. Reload refuses that pair and keeps the one in use; the key's
    // new stamp then makes the next Reload read both again.
    WriteFile(cert, pair.cert);
    WriteFile(key, pair.key);
  }
  std::shared_ptr<TlsCredentials> Load() {
    auto r = TlsCredentials::Load(cert, key);
    EXPECT_TRUE(r) << r.error().message();
    // Null after a failure that is already recorded; Options would then set up a service without
    // TLS.
    return r ? *r : nullptr;
  }
  ServiceOptions Options() {
    ServiceOptions opt;
    opt.tls = Load();
    return opt;
  }

  testing::TestCA ca;
  fs::path dir = testing::MakeTempDir();
  std::string cert = (dir / "cert.pem").string();
  std::string key = (dir / "key.pem").string();
};

TEST(TlsCredentialsTest, RefusesFilesThatDoNotMakeAPair) {
  TlsFiles f;
  auto other = f.ca.Issue("other");
  std::string text = (f.dir / "text.pem").string();
  WriteFile(text, "not a certificate\n");
  // A sound key from the same authority, but not the one in f.cert: this reaches the check that
  // certificate and key match, past the check that the key can be read.
  std::string other_key = (f.dir / "other-key.pem").string();
  WriteFile(other_key, other.key);
  std::string missing = (f.dir / "missing.pem").string();
  struct Case {
    std::string cert, key, want_prefix;
  };
  // The certificate is read and parsed before the key is parsed, so the swapped pair is reported
  // against RECEIVER_TLS_CERT. The prefixes stop where the text of the operating system or OpenSSL
  // begins, since that wording varies.
  const Case cases[] = {
      {missing, f.key, "RECEIVER_TLS_CERT: cannot read " + missing + ": "},
      {f.cert, missing, "RECEIVER_TLS_KEY: cannot read " + missing + ": "},
      {text, f.key, "RECEIVER_TLS_CERT: " + text + " holds no usable PEM certificate: "},
      {f.key, f.cert, "RECEIVER_TLS_CERT: " + f.key + " holds no usable PEM certificate: "},
      {f.cert, text, "RECEIVER_TLS_KEY: " + text + " holds no usable PEM private key: "},
      {f.cert, other_key,
       "RECEIVER_TLS_KEY: the key in " + other_key + " does not match the certificate in " + f.cert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    auto r = TlsCredentials::Load(c.cert, c.key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << r.error().message();
    // Nothing of a key's text shows.
    EXPECT_EQ(r.error().message().find("PRIVATE KEY"), std::string::npos);
    // Characters 40 to 59 lie in the first base64 line: the BEGIN line takes 27 characters and its
    // newline one, so that line starts at 28.
    EXPECT_EQ(r.error().message().find(other.key.substr(40, 20)), std::string::npos);
  }
}

TEST(TlsTest, ServesTheSameServiceOverTLS) {
  TlsFiles f;
  TestService svc(f.Options());
  TlsConn c(svc.Addr(), f.ca.CertPEM());
  // Handshake returns an error code, which is false on success.
  ASSERT_FALSE(c.Handshake());
  EXPECT_EQ(c.PeerName(), "first");
  // Neither side sets an upper version here, so the two settle on the highest they share.
  EXPECT_EQ(c.Protocol(), "TLSv1.3");
  auto health = c.Request("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\",\"version\":\"v-test\"}\n");
  // Kept alive, and pipelined.
  EXPECT_EQ(c.Request("GET", "/admin/api/stats", kAuth).status, 200);
  // Both requests go out in one write, so the server has to keep the bytes after the first head
  // for the second answer. kAuth ends its own line; the last CRLF closes the header block.
  c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\nGET /admin/api/traversals HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n");
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_EQ(c.Request("POST", "/webhook", "", R"({"event":"start","id":"tls-1"})").status, 204);
  EXPECT_EQ(c.Request("GET", "/admin/api/traversals?q=tls-1", kAuth).status, 200);
}

TEST(TlsTest, SpeaksOnlyTLS12And13) {
  TlsFiles f;
  TestService svc(f.Options());
  struct Case {
    int min_version, max_version;
    std::string want;  // the protocol, or empty for a refused handshake
  };
  const Case cases[] = {
      {0, TLS1_2_VERSION, "TLSv1.2"},
      {TLS1_3_VERSION, 0, "TLSv1.3"},
      {TLS1_VERSION, TLS1_1_VERSION, ""},
      {TLS1_VERSION, TLS1_VERSION, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.max_version);
    // The constructor takes the maximum before the minimum, the reverse of the order in Case. A
    // zero leaves that end of the range open, so the first case offers at most TLS 1.2 and the
    // second at least TLS 1.3.
    TlsConn c(svc.Addr(), f.ca.CertPEM(), k.max_version, k.min_version);
    auto ec = c.Handshake();
    if (k.want.empty()) {
      EXPECT_TRUE(ec);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(c.Protocol(), k.want);
    EXPECT_EQ(c.Request("GET", "/healthz").status, 200);
  }
}

TEST(TlsTest, LimitsAndFramingHoldOverTLS) {
  TlsFiles f;
  TestService svc(f.Options());
  // 1048576 + 4096 = 1052672 bytes, counted over the request line and the whole header block. The
  // limit is inclusive: PaddedRequest makes exactly that many bytes for the 200, and one more for
  // the 431.
  constexpr size_t kHeaderLimit = (1 << 20) + 4096;
  struct Case {
    std::string name, bytes;
    int want;
  };
  // 1048577 is one byte over 1 MiB. No body follows that head, so the 413 has to come from the
  // announced length alone.
  const Case cases[] = {
      {"header block at the limit", PaddedRequest(kHeaderLimit), 200},
      {"header block over the limit", PaddedRequest(kHeaderLimit + 1), 431},
      {"body announced over the limit", "POST /webhook HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\n\r\n", 413},
      {"a coding after chunked", "POST /webhook HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", 400},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new connection for each case, so that one ended after an error answer cannot disturb the
    // next.
    TlsConn c(svc.Addr(), f.ca.CertPEM());
    ASSERT_FALSE(c.Handshake());
    c.Send(k.bytes);
    EXPECT_EQ(c.Read().status, k.want);
  }
  // 100-continue: the interim answer comes before the body is sent.
  TlsConn c(svc.Addr(), f.ca.CertPEM());
  ASSERT_FALSE(c.Handshake());
  std::string body = R"({"event":"start","id":"continued"})";
  c.Send("POST /webhook HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n");
  // A 1xx answer has no body, so the parser takes it as a complete response and the final 204
  // needs a Read of its own.
  EXPECT_EQ(c.Read().status, 100);
  c.Send(body);
  EXPECT_EQ(c.Read().status, 204);
}

TEST(TlsTest, TheHandshakeCountsTowardTheHeaderTimeout) {
  TlsFiles f;
  ServiceOptions opt = f.Options();
  // Far below the 5 s allowed to the silent client, so a slow machine does not fail the test.
  opt.timeouts.header = 300ms;
  TestService svc(opt);
  // A client that connects and never starts the handshake.
  Conn silent(svc.Addr());
  // One that finishes it and sends nothing more.
  TlsConn idle(svc.Addr(), f.ca.CertPEM());
  ASSERT_FALSE(idle.Handshake());
  EXPECT_TRUE(silent.ClosedWithin(5s));
  // ReadToEnd returns only with an error, so what counts is that it returns: on a connection left
  // open it would block.
  EXPECT_TRUE(idle.ReadToEnd());
}

TEST(TlsTest, PlainHTTPOnTheTLSPortIsClosedWithoutAnAnswer) {
  TlsFiles f;
  TestService svc(f.Options());
  Conn c(svc.Addr());
  c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string received;
  boost::system::error_code ec;
  char tmp[4096];
  for (;;) {
    // Read by hand rather than with ClosedWithin, which returns true for an end and a reset alike.
    // A socket closed with unread bytes commonly sends a reset, which the client would see in
    // place of eof.
    size_t n = c.socket().read_some(boost::asio::buffer(tmp), ec);
    if (ec) break;
    received.append(tmp, n);
  }
  // An orderly end, not a reset, and no HTTP answer.
  EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
  // Not required to be empty, since a TLS server may answer bytes that are no handshake with an
  // alert.
  EXPECT_FALSE(received.starts_with("HTTP/")) << received;
  // The service goes on.
  TlsConn next(svc.Addr(), f.ca.CertPEM());
  ASSERT_FALSE(next.Handshake());
  EXPECT_EQ(next.Request("GET", "/healthz").status, 200);
}

TEST(TlsTest, ShutdownEndsIdleConnectionsWithCloseNotify) {
  TlsFiles f;
  TestService svc(f.Options());
  TlsConn c(svc.Addr(), f.ca.CertPEM());
  ASSERT_FALSE(c.Handshake());
  EXPECT_EQ(c.Request("GET", "/healthz").status, 200);
  // On a thread of its own, so that this one can read the connection's end while Shutdown is under
  // way. The destructor of svc calls Shutdown once more.
  auto shutdown = std::async(std::launch::async, [&] { return svc.Srv().Shutdown(10s); });
  // eof after close_notify; without it the read would end stream_truncated.
  EXPECT_EQ(c.ReadToEnd(), boost::asio::error::eof);
  EXPECT_TRUE(shutdown.get());
}

TEST(TlsTest, ReadsChangedFilesAgainAndKeepsThePairInUseOnABadOne) {
  TlsFiles f;
  ServiceOptions opt = f.Options();
  opt.tls_check = 50ms;
  // Declared before svc and so destroyed after it: the log sink stays in place until the server
  // has stopped.
  LogCapture log;
  TestService svc(opt);
  TlsConn before(svc.Addr(), f.ca.CertPEM());
  ASSERT_FALSE(before.Handshake());
  EXPECT_EQ(before.PeerName(), "first");

  auto nameOfANewConnection = [&] {
    TlsConn c(svc.Addr(), f.ca.CertPEM());
    // The text matches no certificate's name, so waitForName takes a failed handshake as one more
    // reason to try again.
    return c.Handshake() ? std::string("(handshake failed)") : c.PeerName();
  };
  auto waitForName = [&](const std::string& want) {
    // 200 tries 25 ms apart give about 5 s, against a check every 50 ms.
    for (int i = 0; i < 200; ++i) {
      if (nameOfANewConnection() == want) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  };

  f.Write(f.ca.Issue("second"));
  EXPECT_TRUE(waitForName("second"));
  EXPECT_TRUE(log.Has("receiver server: TLS: new connections use the certificate and key read again from " + f.cert));
  // The connection made before the change goes on with the pair it began with.
  EXPECT_EQ(before.Request("GET", "/healthz").status, 200);

  // A certificate whose key is not beside it: logged, and the pair in use stays.
  WriteFile(f.cert, f.ca.Issue("third").cert);
  // The log line is the sign that the mismatched pair was read. Without waiting for it, the name
  // below could still be "second" merely because no check had run yet.
  for (int i = 0; i < 200 && !log.Has("keeping the certificate and key in use"); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(log.Has("receiver server: TLS: keeping the certificate and key in use: RECEIVER_TLS_KEY: the key in " +
                      f.key + " does not match the certificate in " + f.cert));
  EXPECT_EQ(nameOfANewConnection(), "second");

}

TEST(TlsTest, ReadsTheFilesAgainOnDemand) {
  TlsFiles f;
  TestService svc(f.Options());  // checked only once a minute
  f.Write(f.ca.Issue("second"));
  // The new pair has to be in use when this returns, because the next connection is made at once
  // and without retries.
  svc.Srv().ReloadTls();
  TlsConn c(svc.Addr(), f.ca.CertPEM());
  ASSERT_FALSE(c.Handshake());
  EXPECT_EQ(c.PeerName(), "second");
}

TEST(TlsTest, AGoneClientAbandonsItsStatements) {
  TlsFiles f;
  TestService svc(f.Options());
  // Enough rows that the statistics are still being computed when the client goes; a statement
  // that had finished could not be abandoned.
  testing::FillForSlowStatistics(svc.DBPath());
  // Gone with close_notify, and gone with only the connection closed.
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "close_notify" : "closed");
    // A new capture for each pass, so that the lines of the first cannot satisfy the second.
    LogCapture log;
    {
      TlsConn c(svc.Addr(), f.ca.CertPEM());
      ASSERT_FALSE(c.Handshake());
      c.Send("GET /admin/api/stats HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n");
      if (notify) SSL_shutdown(c.Stream().native_handle());
    }  // the client leaves without waiting for the answer
    bool cancelled = false;
    // The server notices the departure in its own time, so the log is polled for about 5 s.
    for (int i = 0; i < 200 && !cancelled; ++i) {
      std::this_thread::sleep_for(25ms);
      cancelled = log.Has("receiver admin: ") && log.Has(": context canceled");
    }
    EXPECT_TRUE(cancelled);
  }
  // A pipelined request is not taken for a departure.
  TlsConn c(svc.Addr(), f.ca.CertPEM());
  ASSERT_FALSE(c.Handshake());
  // The second request can arrive while the statistics run. A server that watches the connection
  // for its end must tell these bytes from a departure and keep them, or one of the two answers
  // would be lost.
  c.Send("GET /admin/api/stats HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\nGET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_EQ(c.Read().status, 200);
}

}  // namespace
}  // namespace tarnwick::server
