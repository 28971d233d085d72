// HTTPS as an operator configures it: the two variables, their refusals, and
// real clients (curl, Python's ssl module) against the running program.

#include "cmd/tarnwick-receiver/testing/process.hpp"
#include "internal/receiver/server/testing/tls_files.hpp"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
using tarnwick::server::testing::TestCA;
using tarnwick::server::testing::WriteFile;
using tarnwick::testing::kLogPrefix;
using tarnwick::testing::Process;
using tarnwick::testing::Receiver;
using tarnwick::testing::TempDir;

// What a shell command prints on its standard output.
std::string output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // With no pipe the result is empty text. The callers here compare against non-empty text, so the
  // failure shows up as a mismatch.
  if (!p) return out;
  char buf[4096];
  // The buffer is not null-terminated, so each chunk is appended by its length; a count of 0 means
  // end of output or a read error.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // The exit status is dropped, so a failing command is noticed only through what it printed.
  pclose(p);
  return out;
}

// A GET through Python's ssl module, trusting only ca: the status, a blank,
// and the common name of the certificate the server showed.
std::string pythonGet(int port, const std::string& ca, const std::string& target, const std::string& auth) {
  // The script takes port, CA file, target and "user:password" as arguments 1 to 4; an empty
  // fourth sends no Authorization header. The certificate is read before getresponse(), because
  // http.client may drop the socket once a response that closes the connection has been received.
  std::string script =
      "import base64, http.client, ssl, sys\n"
      "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
      "c = http.client.HTTPSConnection('127.0.0.1', int(sys.argv[1]), context=ctx, timeout=10)\n"
      "h = {'Authorization': 'Basic ' + base64.b64encode(sys.argv[4].encode()).decode()} if sys.argv[4] else {}\n"
      "c.request('GET', sys.argv[3], headers=h)\n"
      "cn = dict(x[0] for x in c.sock.getpeercert()['subject'])['commonName']\n"
      "r = c.getresponse(); r.read()\n"
      "print(r.status, cn)\n";
  // The quoted 'EOF' keeps the shell from expanding anything in the script. Standard error joins
  // the result, so a Python traceback appears in the failed comparison. The arguments stand in
  // single quotes and must not contain one themselves.
  return output("python3 - " + std::to_string(port) + " '" + ca + "' '" + target + "' '" + auth + "' 2>&1 <<'EOF'\n" +
                script + "EOF\n");
}

TEST(TlsProcessTest, RefusesAnIncompleteOrBadPairBeforeOpeningTheStore) {
  TempDir dir;
  TestCA ca;
  // Both pairs come from one CA, so other.key is a genuine key that merely belongs to another
  // certificate.
  auto pair = ca.Issue("first");
  auto other = ca.Issue("other");
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string other_key = (dir / "other-key.pem").string();
  WriteFile(cert, pair.cert);
  WriteFile(key, pair.key);
  WriteFile(other_key, other.key);
  std::string missing = (dir / "missing.pem").string();
  struct Case {
    std::string cert, key, want_prefix;
  };
  // An empty value counts as not set. Each case spoils one thing only, so the message expected is
  // unambiguous.
  const Case cases[] = {
      {cert, "", "Error: RECEIVER_TLS_KEY is not set: HTTPS needs both RECEIVER_TLS_CERT and RECEIVER_TLS_KEY\n"},
      {"", key, "Error: RECEIVER_TLS_CERT is not set: HTTPS needs both RECEIVER_TLS_CERT and RECEIVER_TLS_KEY\n"},
      {missing, key, "Error: RECEIVER_TLS_CERT: cannot read " + missing + ": No such file or directory\n"},
      {cert, other_key, "Error: RECEIVER_TLS_KEY: the key in " + other_key + " does not match the certificate in " +
                            cert + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    Process p({{"RECEIVER_ADMIN_PASSWORD", "pw"},
               {"RECEIVER_ADDR", "127.0.0.1:0"},
               {"RECEIVER_TLS_CERT", c.cert},
               {"RECEIVER_TLS_KEY", c.key},
               {"RECEIVER_SQLITE_PATH", (dir / "sub" / "t.db").string()}});
    // The whole of standard error must equal want_prefix, so any extra line fails the case too.
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Stderr(), c.want_prefix);
    // The test never creates "sub", the database's parent directory. Its presence would mean that
    // work on the store began before the pair was refused.
    EXPECT_FALSE(fs::exists(dir / "sub"));
  }
}

TEST(TlsProcessTest, ServesCurlAndPythonAndReadsThePairAgainOnHangUp) {
  TempDir dir;
  TestCA ca;
  std::string ca_file = (dir / "ca.pem").string();
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // The clients trust this one CA throughout; both pairs are issued by it, so the file stays valid
  // after the swap.
  WriteFile(ca_file, ca.CertPEM());
  auto first = ca.Issue("first");
  WriteFile(cert, first.cert);
  WriteFile(key, first.key);
  Receiver r({{"RECEIVER_ADDR", "127.0.0.1:0"},
              {"RECEIVER_ADMIN_PASSWORD", "pw"},
              {"RECEIVER_TLS_CERT", cert},
              {"RECEIVER_TLS_KEY", key},
              {"RECEIVER_SQLITE_PATH", (dir / "t.db").string()}});
  // Every later step needs the real port behind the requested port 0, so the test stops here
  // without it.
  ASSERT_NE(r.Port(), 0);
  // The start line keeps its form; the next line tells HTTPS.
  r.Proc().WaitForLine(std::regex(kLogPrefix + "Serving HTTPS only \\(TLS 1\\.2 and 1\\.3\\) with the certificate " +
                                  cert + "; its files are read again when they change"));
  std::string url = "https://127.0.0.1:" + std::to_string(r.Port());
  // curl's -w text follows the body, whose own line feed comes before " 200".
  EXPECT_EQ(output("curl -s --cacert '" + ca_file + "' -w ' %{http_code}' " + url + "/healthz"),
            "{\"status\":\"ok\",\"version\":\"" TARNWICK_VERSION "\"}\n 200");
  // Not over plain HTTP.
  EXPECT_EQ(output("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(r.Port()) + "/healthz"),
            "000");
  EXPECT_EQ(pythonGet(r.Port(), ca_file, "/admin/api/stats?days=7", "admin:pw"), "200 first\n");
  // The certificate name beside 401 shows that the handshake succeeded and the refusal came as an
  // HTTP answer.
  EXPECT_EQ(pythonGet(r.Port(), ca_file, "/admin/api/stats", "admin:wrong"), "401 first\n");

  // Only the common name tells the pairs apart for the client, so "second" in the answer proves
  // the swap.
  auto second = ca.Issue("second");
  WriteFile(cert, second.cert);
  WriteFile(key, second.key);
  // The signal follows both writes, so the reading it triggers finds a matching certificate and
  // key.
  r.Proc().Signal(SIGHUP);
  // Without this wait the next request could connect before the reload and still be shown "first".
  r.Proc().WaitForLine(std::regex(kLogPrefix + "receiver server: TLS: new connections use the certificate and key "
                                               "read again from " +
                                  cert));
  EXPECT_EQ(pythonGet(r.Port(), ca_file, "/healthz", ""), "200 second\n");

  r.Proc().Signal(SIGTERM);
  EXPECT_EQ(r.Proc().Wait(), 0);
}

}  // namespace
