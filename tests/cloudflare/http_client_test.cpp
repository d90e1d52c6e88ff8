/*
 * Exercises the HTTPS client from URL parsing to complete requests against the loopback server.
 * Two engine clients are covered, one for lists and one for probes, which differ in time limit and
 * in following redirects; further clients are built here with short limits or without trusted
 * certificates. An outcome is ok once an HTTP answer has been read, whatever its status, and
 * otherwise carries an error text and the stage that failed.
 */
#include "cloudflare/http_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/log.h"
#include "support/stderr_capture.h"
#include "test_https.h"

namespace zelpor::cf {
namespace {

using test::run_awaitable;
using test::TestHttpsServer;
using Outcome = rt::Result<HttpResponse, HttpError>;

TEST(ParseHttpsUrl, Table) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    unsigned short port;
    const char* target;
  };
  // Without a port 443 is used, and without a path the target starts with "/", so "?q" becomes
  // "/?q". IPv6 hosts lose their brackets. Ports outside 1 to 65535, user names, and spaces or
  // line breaks in the target are rejected; the last two would break up the request line.
  const Case cases[] = {
      {"https://lists.cdn.example/a/b.txt", true, "lists.cdn.example", 443, "/a/b.txt"},
      {"HTTPS://localhost:8443", true, "localhost", 8443, "/"},
      {"https://[::1]:9/x?y=1", true, "::1", 9, "/x?y=1"},
      {"https://[::1]/", true, "::1", 443, "/"},
      {"https://h.test?q", true, "h.test", 443, "/?q"},
      {"http://h.test/", false, "", 0, ""},
      {"https://h.test:0/", false, "", 0, ""},
      {"https://h.test:65536/", false, "", 0, ""},
      {"https://user@h.test/", false, "", 0, ""},
      // After the closing bracket only a port may follow.
      {"https://[::1]x:8443/", false, "", 0, ""},
      {"https://[::1]8443/", false, "", 0, ""},
      {"https:///path", false, "", 0, ""},
      {"https://h.test/a b", false, "", 0, ""},
      {"https://h.test/\r\nX: y", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_https_url(c.url);
    // Fatal, so a row that should have been rejected never reaches the field checks. The empty
    // fields of rejected rows are not compared.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.url;
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->target, c.target);
  }
}

class HttpClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { server = &test::shared_test_https_server(); }
  static Outcome get(const HttpClient& client, const std::string& path) {
    return run_awaitable(client.get(server->url(path), {{"User-Agent", "zelpor-test"}}));
  }
  // The 400 ms limit lets the time-out test finish quickly where the engine's own clients would
  // wait for seconds.
  static HttpClient short_client(bool follow) {
    return HttpClient({std::chrono::milliseconds(400), follow}, tls());
  }
  static std::shared_ptr<boost::asio::ssl::context> tls() {
    // Built once, on the first call. That call must come after the server exists, because the
    // default verify paths take the test CA from SSL_CERT_FILE, which the server's constructor
    // sets.
    static auto context = [] {
      auto c = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
      c->set_default_verify_paths();
      c->set_verify_mode(boost::asio::ssl::verify_peer);
      return c;
    }();
    return context;
  }
  static TestHttpsServer* server;
};
TestHttpsServer* HttpClientTest::server = nullptr;

TEST_F(HttpClientTest, EngineClientsTimeOutsAndRedirectRules) {
  EXPECT_EQ(list_http_client().config().timeout, std::chrono::milliseconds(8000));
  EXPECT_TRUE(list_http_client().config().follow_redirects);
  EXPECT_EQ(probe_http_client().config().timeout, std::chrono::milliseconds(2500));
  EXPECT_FALSE(probe_http_client().config().follow_redirects);
}

TEST_F(HttpClientTest, GetsBodyAndSendsHeaders) {
  server->set_list("a.test\nb.test");
  const Outcome outcome = get(list_http_client(), "/list");
  ASSERT_TRUE(outcome.ok()) << outcome.error().text;
  EXPECT_EQ(outcome->status, 200u);
  EXPECT_EQ(outcome->body, "a.test\nb.test");
  EXPECT_NE(server->request_log().find("/list zelpor-test\n"), std::string::npos);
}

TEST_F(HttpClientTest, RedirectsFollowedOnlyByListClient) {
  server->set_list("c.test");
  const Outcome followed = get(list_http_client(), "/redirect");
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->status, 200u);
  EXPECT_EQ(followed->body, "c.test");
  // For a client that does not follow, the 302 itself is the result and not an error.
  const Outcome kept = get(probe_http_client(), "/redirect");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->status, 302u);
  const Outcome loop = get(list_http_client(), "/loop");
  ASSERT_TRUE(loop.ok());
  EXPECT_EQ(loop->status, 302u);  // gives up after ten hops
}

TEST_F(HttpClientTest, StatusPassedThrough) {
  // A 503 is still an ok outcome; judging the status is left to the caller.
  const Outcome outcome = get(probe_http_client(), "/status/503");
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->status, 503u);
}

TEST_F(HttpClientTest, WholeRequestTimeOut) {
  const auto started = std::chrono::steady_clock::now();
  const Outcome slow = get(short_client(true), "/slow");
  ASSERT_FALSE(slow.ok());
  // No complete head arrived within the limit, so the request stage fails. In the stalled case
  // below the head did arrive and the body did not, hence the other stage.
  EXPECT_EQ(slow.error().stage, HttpError::Stage::Request);
  EXPECT_EQ(slow.error().text, "timed out");
  const Outcome stalled = get(short_client(true), "/stall-body");
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().stage, HttpError::Stage::Body);
  // Two limits of 400 ms add up to less than a second, so 4 seconds leaves room for a slow machine
  // yet still catches a body read without a deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST_F(HttpClientTest, ResponseHeadsOfUpTo64KiBAreRead) {
  server->set_list("d.test");
  const Outcome long_head = get(list_http_client(), "/long-head/20000");
  ASSERT_TRUE(long_head.ok()) << long_head.error().text;
  EXPECT_EQ(long_head->body, "d.test");
  // A longer head fails either client's request, and a debug line says why.
  core::set_verbose_logging(true);
  test::StderrCapture captured;
  const Outcome listed = get(list_http_client(), "/long-head/70000");
  const auto probed = run_awaitable(probe_http_client().get_status(server->url("/long-head/70000"), {}));
  const std::string log = captured.text();
  // Switched off before the fatal checks, since a failing one leaves the test at once and would
  // keep verbose mode on for later tests.
  core::set_verbose_logging(false);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().stage, HttpError::Stage::Request);
  EXPECT_EQ(listed.error().text, "response head longer than 65536 bytes");
  ASSERT_FALSE(probed.ok());
  EXPECT_EQ(probed.error().text, "response head longer than 65536 bytes");
  const std::string line = "[DEBUG] HTTP answer from localhost: head longer than 65536 bytes, not read\n";
  size_t lines = 0;
  // Counts the matches; two are expected, one from each client.
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << log;
}

TEST_F(HttpClientTest, RefusedAndUnresolvableFailFast) {
  const auto started = std::chrono::steady_clock::now();
  const Outcome refused = run_awaitable(list_http_client().get("https://127.0.0.1:1/list", {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "Connection refused (os error 111)");
  // Inside the test namespace no resolver answers: placeholder names fail.
  const Outcome unresolvable =
      run_awaitable(list_http_client().get("https://domains.cdn.example/list.txt", {}));
  ASSERT_FALSE(unresolvable.ok());
  EXPECT_EQ(unresolvable.error().stage, HttpError::Stage::Request);
  // Well below the list client's 8 second limit, which shows that both failures were reported at
  // once and not through a time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(HttpClientTest, UntrustedServerRefused) {
  // Verification is on but no CA is loaded, unlike in tls(), so the server's certificate cannot be
  // traced to a trusted issuer.
  auto untrusting = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  untrusting->set_verify_mode(boost::asio::ssl::verify_peer);
  const HttpClient client({std::chrono::milliseconds(2000), true}, untrusting);
  const Outcome outcome = get(client, "/list");
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().text.find("certificate verify failed"), std::string::npos)
      << outcome.error().text;
}

}  // namespace
}  // namespace zelpor::cf
