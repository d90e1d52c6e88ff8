// The four probe calls through the shared library, against loopback peers.
// Each test process runs in a network namespace of its own (entered in
// main, before the engine starts a thread), so its peers may take any
// loopback address and port, and its packet counters count only what the
// engine under test sends.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "awg/profile/warp.h"
#include "engine/c_api.h"
#include "engine/engine_text.h"
#include "support/loopback.h"
#include "engine/probe_peers.h"
#include "engine/session_api.h"
#include "support/fresh_engine.h"
#include "support/own_process.h"
#include "support/private_network.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using zelpor::test::BlackHole;
using zelpor::test::BoundSocket;
using zelpor::test::datagram_of;
using zelpor::test::FakePing;
using zelpor::test::free_port;
using zelpor::test::HttpPeer;
using zelpor::test::kBlackHoledAddress;
using zelpor::test::packets_sent;
using zelpor::test::take;
using zelpor::test::UdpPeer;

// Calls the exported probe functions as a C caller would and checks the returned JSON against what
// loopback peers received. Test names such as web.probe.test resolve to fixed loopback addresses
// on which each test places its own peers. Small helpers parse each document and check its keys in
// order, leaving the values to the tests. Where a probe must send nothing, the packet counter is
// read before and after and has to be equal. main fills the two globals before it hands over to
// the runner, and the fixture refuses to start an engine without the private namespace.
bool g_private_namespace = false;
// Points at an object on main's stack, valid for as long as the test runner is running.
zelpor::test::TestCertificates* g_certificates = nullptr;

// ordered_json keeps the keys as they stand in the text, so comparing this list checks their order
// as well as their names.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// These documents have a fixed order that is not alphabetical, unlike those of ProbeTcpJson and
// ProbeHttpJson, whose keys come sorted.
const std::vector<std::string> kUplinkKeys = {"alive", "rtt_ms", "domain", "ip", "colo", "stage", "failure"};
const std::vector<std::string> kEndpointKeys = {"endpoint", "ip", "port", "rtt_ms", "is_alive", "stage"};

// The host is always a real string here, possibly empty; tests that need a null host call
// ProbeUplinkJson themselves. Text that is not JSON makes parse throw, which fails the test.
ordered_json uplink(int kind, const std::string& host, int timeout_ms) {
  const std::string text = take(ProbeUplinkJson(kind, host.c_str(), timeout_ms));
  ordered_json document = ordered_json::parse(text);
  EXPECT_EQ(keys_of(document), kUplinkKeys) << text;
  return document;
}

ordered_json endpoints(const std::string& list, int timeout_ms) {
  const std::string text = take(ProbeEndpointsJson(list.c_str(), 7, timeout_ms));
  ordered_json document = ordered_json::parse(text);
  EXPECT_TRUE(document.is_array()) << text;
  for (const auto& entry : document) EXPECT_EQ(keys_of(entry), kEndpointKeys) << text;
  return document;
}

ordered_json endpoint(const std::string& entry, int timeout_ms = 600) {
  ordered_json list = endpoints(entry, timeout_ms);
  EXPECT_EQ(list.size(), 1u);
  // The size check above only records a failure and does not stop the function, so an empty list
  // still needs a value to return.
  return list.empty() ? ordered_json::object() : list[0];
}

class ProbeCalls : public zelpor::test::FreshEngine {
 protected:
  // The namespace is checked before the engine is set up. Without it the peers would bind on the
  // machine's own loopback and the packet counter would include other programs. A fatal failure
  // here also keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(g_private_namespace) << "the probe tests need a network namespace of their own (run as root)";
    FreshEngine::SetUp();
  }
  // Takes the place of the ping program: a test scripts the output or a delay per host and reads
  // back the arguments of each run. It belongs to the fixture, so every test starts with no runs
  // recorded.
  FakePing ping_;
};

// ---- ProbeTcpJson -----------------------------------------------------------------

TEST_F(ProbeCalls, TcpListenerAndClosedPortInSortedKeyDocuments) {
  BoundSocket listener("127.0.0.1", 0, true);
  ASSERT_TRUE(listener.ok());
  // A fully qualified name is a plain host name, looked up without its dot.
  for (const char* host : {"127.0.0.1", "localhost."}) {
    // A time-out of 0 is accepted and must still leave time to connect. The pattern wants at least
    // 1 ms, so a loopback connect that takes less than that may not be reported as 0.
    const std::string open = take(ProbeTcpJson(host, listener.port(), 0));
    EXPECT_TRUE(
        std::regex_match(open, std::regex(R"(\{"ip":"127\.0\.0\.1","rtt_ms":[1-9][0-9]*,"success":true\})")))
        << host << ": " << open;
  }
  // Nothing listens on a port just found free, so the kernel refuses; 111 is Linux's ECONNREFUSED.
  // The raw string needs the delimiter j because the text itself contains a closing parenthesis
  // followed by a quote.
  EXPECT_EQ(take(ProbeTcpJson("127.0.0.1", free_port(), 1000)),
            R"j({"error":"Connection refused (os error 111)","rtt_ms":-1,"success":false})j");
  EXPECT_EQ(take(ProbeTcpJson("missing.probe.test", 80, 1000)),
            R"({"error":"Host resolution failed","rtt_ms":-1,"success":false})");
}

TEST_F(ProbeCalls, TcpDefaultsToPort443AndTriesEachAddressInTurn) {
  BoundSocket on_443("127.0.0.1", 443, true);
  ASSERT_TRUE(on_443.ok());
  // Zero and negative ports both mean 443. The listener above is bound to that port, so success
  // shows which port was used.
  for (int port : {0, -5}) {
    const ordered_json outcome = ordered_json::parse(take(ProbeTcpJson("127.0.0.1", port, 1000)));
    EXPECT_EQ(outcome["success"], true) << port;
  }
  // tcp.probe.test: 127.0.2.10 refuses, 127.0.2.11 accepts.
  BoundSocket second("127.0.2.11", 0, true);
  ASSERT_TRUE(second.ok());
  const ordered_json outcome = ordered_json::parse(take(ProbeTcpJson("tcp.probe.test", second.port(), 1000)));
  EXPECT_EQ(outcome["success"], true);
  EXPECT_EQ(outcome["ip"], "127.0.2.11");
  // The default network profile is IPv4 only: an IPv6 literal leaves no
  // address to try, although ::1 listens.
  BoundSocket on_v6("::1", 0, true);
  ASSERT_TRUE(on_v6.ok());
  for (const char* host : {"[::1]", "::1"})
    EXPECT_EQ(take(ProbeTcpJson(host, on_v6.port(), 1000)),
              R"({"error":"Host resolution failed","rtt_ms":-1,"success":false})")
        << host;
}

TEST_F(ProbeCalls, TcpAttemptOnABlackHoledAddressEndsAtItsTimeOut) {
  BlackHole hole;
  ASSERT_TRUE(hole.ok());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(take(ProbeTcpJson(kBlackHoledAddress, 80, 1000)),
            R"({"error":"Connection timeout","rtt_ms":-1,"success":false})");
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the attempt waited its full second and did not fail early for
  // another reason; the upper one is slack for a busy machine.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
}

TEST_F(ProbeCalls, TcpProbeOfManySilentAddressesEndsAtTheCallDeadline) {
  // blackhole.probe.test has five black-holed addresses: at the longest
  // time-out (8 s, whatever is asked for) they would take 40 s.
  BlackHole hole;
  ASSERT_TRUE(hole.ok());
  const auto started = std::chrono::steady_clock::now();
  // INT_MAX is cut to 8 s for each address, and the whole call ends at 30 s. Three addresses use
  // 24 s, the fourth gets the remaining 6 s and the fifth is never waited for, which gives the 29
  // to 33 s window below.
  EXPECT_EQ(take(ProbeTcpJson("blackhole.probe.test", 80, INT_MAX)),
            R"({"error":"Connection timeout","rtt_ms":-1,"success":false})");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 33s);
}

// ---- ProbeHttpJson ------------------------------------------------------------------

TEST_F(ProbeCalls, HttpRootStatusesGiveTheirCodes) {
  HttpPeer web("127.0.2.2", 80);
  ASSERT_TRUE(web.ok());
  // Only 200, 101 and 429 give a time. A redirect is not followed and counts as unreachable, just
  // like a server error.
  const struct {
    int status;
    const char* expected;
  } cases[] = {
      {200, R"(\{"rtt_ms":[1-9][0-9]*,"status":"ONLINE"\})"},
      {101, R"(\{"rtt_ms":[1-9][0-9]*,"status":"ONLINE"\})"},
      {429, R"(\{"rtt_ms":[1-9][0-9]*,"status":"RATE_LIMITED_429"\})"},
      {301, R"(\{"rtt_ms":null,"status":"ERROR_UNREACHABLE"\})"},
      {503, R"(\{"rtt_ms":null,"status":"ERROR_UNREACHABLE"\})"},
  };
  for (const auto& c : cases) {
    web.root_status = c.status;
    const std::string answer = take(ProbeHttpJson("web.probe.test", 0));
    EXPECT_TRUE(std::regex_match(answer, std::regex(c.expected))) << c.status << ": " << answer;
  }
  // The scheme and trailing slashes of the target go; transport TLS is off,
  // so the request is plain HTTP for "/".
  web.root_status = 200;
  const std::string answer = take(ProbeHttpJson("  https://web.probe.test// ", -1));
  EXPECT_NE(answer.find("\"ONLINE\""), std::string::npos) << answer;
  const auto heads = web.heads();
  // Five table cases and the one above make six: each probe sends a single request, and a failing
  // status is not retried.
  ASSERT_EQ(heads.size(), 6u);
  EXPECT_TRUE(heads.back().starts_with("GET / HTTP/1.1\r\n")) << heads.back();
  EXPECT_EQ(zelpor::test::header_value(heads.back(), "host"), "web.probe.test");
}

TEST_F(ProbeCalls, HttpKeepsAPortAndAnswersUnreachableForASilentHost) {
  HttpPeer web("127.0.2.2", 8080);
  ASSERT_TRUE(web.ok());
  const std::string with_port = take(ProbeHttpJson("http://web.probe.test:8080", 2000));
  EXPECT_NE(with_port.find("\"ONLINE\""), std::string::npos) << with_port;
  // Port 8080 is not the default for plain HTTP, so it has to appear in the Host field; the port
  // 80 probes send the bare name.
  EXPECT_EQ(zelpor::test::header_value(web.heads().at(0), "host"), "web.probe.test:8080");
  // A refused connection and a target with nothing left once its slashes are gone give the same
  // document, so a caller cannot tell them apart.
  EXPECT_EQ(take(ProbeHttpJson("127.0.0.1:1", 1000)), R"({"rtt_ms":null,"status":"ERROR_UNREACHABLE"})");
  EXPECT_EQ(take(ProbeHttpJson("///", 1000)), R"({"rtt_ms":null,"status":"ERROR_UNREACHABLE"})");
}

TEST_F(ProbeCalls, HttpPathAndQueryGoIntoTheRequestTarget) {
  HttpPeer web("127.0.2.2", 8080);
  ASSERT_TRUE(web.ok());
  // A space or a control character in the path or query, or a host part
  // that is no probe host: no request, not a packet (checked before any
  // connection of the cases below can linger).
  const uint64_t before = packets_sent();
  // A line break in the query would otherwise start a header line of its own. The last three hosts
  // fail for their form: a leading dash, a shortened IPv4 spelling and a doubled trailing dot.
  for (const char* target : {"web.probe.test:8080/a b", "web.probe.test:8080/a\tb",
                             "web.probe.test:8080/\x7f", "web.probe.test:8080?x=\r\nX-Injected: 1",
                             "-c2:8080/health", "127.1:8080/health", "web.probe.test..:8080/health"})
    EXPECT_EQ(take(ProbeHttpJson(target, 1000)), R"({"rtt_ms":null,"status":"ERROR_UNREACHABLE"})") << target;
  // An equal count rules out even a connection attempt that failed, which the peer's own list of
  // requests could not show.
  EXPECT_EQ(packets_sent(), before);
  EXPECT_TRUE(web.heads().empty());

  // The path and query reach the server exactly as given; only a target
  // of nothing but slashes after the host asks for the root.
  HttpPeer web6("::1", 8080);
  ASSERT_TRUE(web6.ok());
  // The host is normalised, the path is not. "web.probe.test.:8080/a/b//" loses the dot in its
  // Host field but keeps both slashes, "//double" stays as it is, and a bare query gets a "/" in
  // front. IPv6 hosts keep their brackets.
  const struct {
    const char* target;
    const HttpPeer& server;
    const char* request_line;
    const char* host;
  } cases[] = {
      {"127.0.2.2:8080/health", web, "GET /health HTTP/1.1", "127.0.2.2:8080"},
      {"http://web.probe.test:8080/api?token=abc", web, "GET /api?token=abc HTTP/1.1", "web.probe.test:8080"},
      {"web.probe.test:8080/health?check=1&x=%20", web, "GET /health?check=1&x=%20 HTTP/1.1",
       "web.probe.test:8080"},
      {"web.probe.test:8080?only=query", web, "GET /?only=query HTTP/1.1", "web.probe.test:8080"},
      {"web.probe.test.:8080/a/b//", web, "GET /a/b// HTTP/1.1", "web.probe.test:8080"},
      {"web.probe.test:8080//double", web, "GET //double HTTP/1.1", "web.probe.test:8080"},
      {"web.probe.test:8080///", web, "GET / HTTP/1.1", "web.probe.test:8080"},
      {"[::1]:8080/health", web6, "GET /health HTTP/1.1", "[::1]:8080"},
      {"http://[::1]:8080", web6, "GET / HTTP/1.1", "[::1]:8080"},
  };
  for (const auto& c : cases) {
    // The two servers are shared by the cases, so each case counts from its own starting point.
    // This variable hides the packet count of the same name above.
    const size_t before = c.server.heads().size();
    const std::string answer = take(ProbeHttpJson(c.target, 2000));
    EXPECT_NE(answer.find("\"ONLINE\""), std::string::npos) << c.target << ": " << answer;
    const auto heads = c.server.heads();
    ASSERT_EQ(heads.size(), before + 1) << c.target;
    // Cuts the head at its first line end, so the whole request line is compared and not just a
    // prefix.
    EXPECT_EQ(heads.back().substr(0, heads.back().find("\r\n")), c.request_line) << c.target;
    EXPECT_EQ(zelpor::test::header_value(heads.back(), "host"), c.host) << c.target;
  }
}

// A 200 answer whose head (status line, fields and the empty line) is
// exactly `size` bytes long, with an empty body.
std::string answer_with_head_of(size_t size) {
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  // The fixed parts take 44 and 4 bytes, so a size of 65536 gets 65488 fill bytes. The size must
  // be at least 48, or the unsigned subtraction wraps round to a huge length.
  return start + std::string(size - start.size() - end.size(), 'f') + end;
}

// The fields come on top of Content-Length. With 1,000 of them the head is about 24 KB, far below
// 64 KiB, so that case tests the number of fields and not the size.
std::string answer_with_fields(int count) {
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
  for (int i = 0; i < count; ++i)
    answer += "X-Field-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
  return answer + "\r\n";
}

constexpr const char* kUrlOnline = R"(\{"rtt_ms":[1-9][0-9]*,"status":"ONLINE"\})";
constexpr const char* kUrlUnreachable = R"(\{"rtt_ms":null,"status":"ERROR_UNREACHABLE"\})";

TEST_F(ProbeCalls, HttpLiveServerWithALargeHeadOrBodyIsOnline) {
  // Large cookies and policy fields, a download's length: the probe reads
  // the status line and a head of up to 64 KiB, never the body.
  HttpPeer web("127.0.2.2", 80);
  ASSERT_TRUE(web.ok());
  // The sizes 65536 and 65537 pin the limit to the byte: the first is still read, the second is
  // not. The 100 MB answer sends only 15 bytes of its body, so a probe that waited for the rest
  // would run out of time.
  const struct {
    const char* name;
    std::string answer;
    const char* expected;
  } cases[] = {
      {"a 9,000-byte field",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Policy: " + std::string(9000, 'p') + "\r\n\r\n",
       kUrlOnline},
      {"a 20 KB head", answer_with_head_of(20000), kUrlOnline},
      {"1,000 fields", answer_with_fields(1000), kUrlOnline},
      {"a 100 MB body", "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\nthe first bytes", kUrlOnline},
      {"a 64 KiB head", answer_with_head_of(65536), kUrlOnline},
      {"a head a byte over 64 KiB", answer_with_head_of(65537), kUrlUnreachable},
      {"a 65 KiB head", answer_with_head_of(66560), kUrlUnreachable},
  };
  for (const auto& c : cases) {
    web.answer_root_with(c.answer);
    const std::string answer = take(ProbeHttpJson("web.probe.test", 2000));
    EXPECT_TRUE(std::regex_match(answer, std::regex(c.expected))) << c.name << ": " << answer;
  }
  // One request for each case: a head that is too long ends the probe without a second try.
  EXPECT_EQ(web.heads().size(), std::size(cases));
}

TEST_F(ProbeCalls, HttpProbeWaitsTwoAndAHalfSecondsAtMostWhateverItIsGiven) {
  // The HTTP client's own time-out bounds the exchange: an answer after 4 s
  // is too late with any time-out, an answer after 1 s is in time.
  HttpPeer web("127.0.2.2", 80);
  ASSERT_TRUE(web.ok());
  web.root_delay_ms = 4000;
  // The three values show that a longer time-out does not extend the wait, and that neither 0 nor
  // INT_MAX turns the limit off.
  for (int timeout_ms : {5000, 0, INT_MAX})
    EXPECT_TRUE(
        std::regex_match(take(ProbeHttpJson("web.probe.test", timeout_ms)), std::regex(kUrlUnreachable)))
        << timeout_ms;
  web.root_delay_ms = 1000;
  EXPECT_TRUE(std::regex_match(take(ProbeHttpJson("web.probe.test", 5000)), std::regex(kUrlOnline)));
  // All four requests reached the server, so the three failures come from the late answer and not
  // from a connection that was never made.
  EXPECT_EQ(web.heads().size(), 4u);
}

// ---- ProbeUplinkJson: the Worker kinds ---------------------------------------------------

TEST_F(ProbeCalls, WorkerWhoseRootAnswersIsAliveWithoutATunnel) {
  HttpPeer worker("127.0.2.1", 80);
  ASSERT_TRUE(worker.ok());
  for (int status : {200, 101}) {
    worker.root_status = status;
    // The plain root request settles the matter, so the address and colo stay empty; the tunnel
    // tests below show them filled in.
    const ordered_json r = uplink(2, "worker.probe.test", 0);
    EXPECT_EQ(r["alive"], true);
    EXPECT_GE(r["rtt_ms"].get<int64_t>(), 1);
    EXPECT_EQ(r["domain"], "worker.probe.test");
    EXPECT_EQ(r["ip"], "");
    EXPECT_EQ(r["colo"], "");
    EXPECT_EQ(r["stage"], "WORKER_WS_80");
    EXPECT_EQ(r["failure"], "NONE");
  }
  // The tunnel would ask for a path of its own. Seeing only "/" shows that none was opened.
  for (const auto& line : worker.request_lines()) EXPECT_EQ(line, "GET / HTTP/1.1");
}

TEST_F(ProbeCalls, WorkerRootAnswering429IsRateLimitedWithItsTime) {
  HttpPeer worker("127.0.2.1", 80);
  ASSERT_TRUE(worker.ok());
  worker.root_status = 429;
  const ordered_json r = uplink(3, "worker.probe.test", 2000);
  // Not alive, yet with a measured time: the Worker did answer. A refused upgrade, by contrast,
  // reports -1.
  EXPECT_EQ(r["alive"], false);
  EXPECT_GE(r["rtt_ms"].get<int64_t>(), 1);
  EXPECT_EQ(r["stage"], "WS_PLAIN_80");
  EXPECT_EQ(r["failure"], "RATE_LIMITED_429");
  // A 429 at the root is final: no upgrade request follows it.
  EXPECT_EQ(worker.request_lines(), std::vector<std::string>{"GET / HTTP/1.1"});
}

TEST_F(ProbeCalls, WorkerRedirectingItsRootIsProbedByTunnelOnItsPath) {
  HttpPeer worker("127.0.2.1", 80);
  ASSERT_TRUE(worker.ok());
  // A redirect at the root says nothing about the Worker, so the probe goes on to the WebSocket
  // upgrade. The tests that need a tunnel set this status first.
  worker.root_status = 301;
  worker.colo = "ams";
  // The kind decides only which path the upgrade asks for; the host handling and the result fields
  // are the same for both.
  const struct {
    int kind;
    const char* path;
  } kinds[] = {{2, "/tcp-v2"}, {3, "/apiws"}};
  for (const auto& k : kinds) {
    // Mixed case, trailing dots and spaces: the lower-case host is probed.
    const ordered_json r = uplink(k.kind, "  Worker.PROBE.test.. ", 3000);
    EXPECT_EQ(r["alive"], true) << r.dump();
    EXPECT_GE(r["rtt_ms"].get<int64_t>(), 1);
    EXPECT_EQ(r["domain"], "worker.probe.test");
    EXPECT_EQ(r["ip"], "127.0.2.1");
    // The peer sends "ams"; the colo is put in upper case on the way out.
    EXPECT_EQ(r["colo"], "AMS");
    EXPECT_EQ(r["stage"], "WORKER_WS_80");
    EXPECT_EQ(r["failure"], "NONE");
    const auto heads = worker.heads();
    ASSERT_FALSE(heads.empty());
    // Each probe asks for the root first and the tunnel second, so the upgrade is the last request
    // recorded.
    EXPECT_TRUE(heads.back().starts_with(std::string("GET ") + k.path + " HTTP/1.1\r\n")) << heads.back();
    EXPECT_EQ(zelpor::test::header_value(heads.back(), "host"), "worker.probe.test");
  }
}

// A refusal opens the Worker's recovery circuit: each case is a test of its
// own, on a fresh engine.
struct WorkerRefusal {
  // The HTTP status with which the peer answers the upgrade request; the root always answers 301
  // in this test.
  int upgrade;
  const char* failure;
};

// ProbeCalls is a plain fixture and has no parameter, so the parameter interface is added as a
// second base.
class WorkerRefusingTheUpgrade : public ProbeCalls, public ::testing::WithParamInterface<WorkerRefusal> {};

TEST_P(WorkerRefusingTheUpgrade, GivesItsFailureCode) {
  HttpPeer worker("127.0.2.1", 80);
  ASSERT_TRUE(worker.ok());
  worker.root_status = 301;
  worker.upgrade_status = GetParam().upgrade;
  const ordered_json r = uplink(2, "worker.probe.test", 3000);
  EXPECT_EQ(r["alive"], false);
  // No time is given although the peer answered, since the tunnel was not established. The address
  // is still reported because the connection was made.
  EXPECT_EQ(r["rtt_ms"], -1);
  EXPECT_EQ(r["domain"], "worker.probe.test");
  EXPECT_EQ(r["ip"], "127.0.2.1");
  EXPECT_EQ(r["colo"], "");
  EXPECT_EQ(r["stage"], "WS_PLAIN_80");
  // Only 429 keeps a failure code of its own here; 403 is reported as an unreachable host although
  // the server was reached.
  EXPECT_EQ(r["failure"], GetParam().failure);
}

// The status goes into the test name, as in Status429, so a failing case can be picked out and run
// alone.
INSTANTIATE_TEST_SUITE_P(ProbeCalls, WorkerRefusingTheUpgrade,
                         ::testing::Values(WorkerRefusal{429, "RATE_LIMITED_429"},
                                           WorkerRefusal{403, "HOST_UNREACHABLE"}),
                         [](const auto& info) { return "Status" + std::to_string(info.param.upgrade); });

TEST_F(ProbeCalls, WorkerKindsWithoutAnyHostFailWithoutTraffic) {
  const uint64_t before = packets_sent();
  for (int kind : {2, 3}) {
    // Compared as text and not through uplink(), because that helper cannot pass a null host. This
    // also pins the exact bytes of the document.
    EXPECT_EQ(take(ProbeUplinkJson(kind, nullptr, 0)),
              R"({"alive":false,"rtt_ms":-1,"domain":"","ip":"","colo":"","stage":"WS_PLAIN_80",)"
              R"("failure":"HOST_RESOLUTION_FAILED"})");
  }
  EXPECT_EQ(packets_sent(), before);
}

TEST_F(ProbeCalls, OverTransportTlsTheProbesUseHttpsAndWssOn443) {
  ASSERT_TRUE(g_certificates->ok());
  // A setting of the whole engine and not of one call, so it is in force for every probe below
  // until it is switched back at the end.
  SetTransportTls(1);
  HttpPeer worker("127.0.2.1", 443, g_certificates->server_context());
  ASSERT_TRUE(worker.ok());
  // The target says http, yet the only listener is a TLS one on 443: the engine's setting decides
  // the transport, not the scheme in the text.
  const std::string online = take(ProbeHttpJson("http://worker.probe.test", 3000));
  EXPECT_NE(online.find("\"ONLINE\""), std::string::npos) << online;
  const ordered_json root = uplink(3, "worker.probe.test", 3000);
  EXPECT_EQ(root["alive"], true);
  EXPECT_EQ(root["stage"], "WORKER_WSS");
  worker.root_status = 301;
  const ordered_json tunnel = uplink(3, "worker.probe.test", 3000);
  EXPECT_EQ(tunnel["alive"], true) << tunnel.dump();
  EXPECT_EQ(tunnel["stage"], "WORKER_WSS");
  EXPECT_EQ(tunnel["colo"], "FRA");
  // The refusal comes last because it opens the Worker's recovery circuit, which could affect a
  // tunnel probe made after it.
  worker.upgrade_status = 403;
  const ordered_json refused = uplink(3, "worker.probe.test", 3000);
  EXPECT_EQ(refused["stage"], "WSS_TLS");
  EXPECT_EQ(refused["failure"], "HOST_UNREACHABLE");
  // The HTTP probe and the first uplink probe send one root request each. The two after the switch
  // to 301 send a root request and an upgrade each, which makes six.
  EXPECT_EQ(worker.request_lines(),
            (std::vector<std::string>{"GET / HTTP/1.1", "GET / HTTP/1.1", "GET / HTTP/1.1",
                                      "GET /apiws HTTP/1.1", "GET / HTTP/1.1", "GET /apiws HTTP/1.1"}));
  SetTransportTls(0);
}

// ---- ProbeUplinkJson: the anycast kind -----------------------------------------------------

TEST_F(ProbeCalls, AnycastDomainAnsweringTheUpgradeIsAliveWithItsColo) {
  HttpPeer relay("127.0.2.3", 80);
  ASSERT_TRUE(relay.ok());
  relay.colo = "fra";
  // Kinds 0 and 1 and the unknown values 5 and -1 all take the anycast route, so an out-of-range
  // kind is not an error.
  for (int kind : {0, 1, 5, -1}) {
    const ordered_json r = uplink(kind, "one.probe.test", 0);
    EXPECT_EQ(r["alive"], true) << kind << " " << r.dump();
    EXPECT_GE(r["rtt_ms"].get<int64_t>(), 1);
    EXPECT_EQ(r["domain"], "one.probe.test");
    EXPECT_EQ(r["ip"], "127.0.2.3");
    EXPECT_EQ(r["colo"], "FRA");
    EXPECT_EQ(r["stage"], "VORANDEL_WS_80");
    EXPECT_EQ(r["failure"], "NONE");
  }
  // The DC 2 relay of the domain, whatever form the host came in.
  const ordered_json r = uplink(0, "https://kws4.one.probe.test:8443/path", 8000);
  // The scheme, the kws4 label, the port and the path are all dropped to reach the domain. The
  // relay contacted is then kws2 on port 80, not the host and port that were given.
  EXPECT_EQ(r["domain"], "one.probe.test");
  EXPECT_EQ(r["alive"], true);
  const auto heads = relay.heads();
  // Four kinds and the URL form make five. Unlike the Worker kinds, this one sends no root request
  // first, only the upgrade.
  ASSERT_EQ(heads.size(), 5u);
  for (const auto& head : heads) {
    EXPECT_TRUE(head.starts_with("GET /apiws HTTP/1.1\r\n")) << head;
    EXPECT_EQ(zelpor::test::header_value(head, "host"), "kws2.one.probe.test");
  }
}

TEST_F(ProbeCalls, AnycastWithoutAnyProxyDomainSaysSoWithoutTraffic) {
  const uint64_t before = packets_sent();
  for (int kind : {0, 1, 5, -1})
    EXPECT_EQ(take(ProbeUplinkJson(kind, nullptr, 0)),
              R"({"alive":false,"rtt_ms":-1,"domain":"","ip":"","colo":"","stage":"WS_PLAIN_80",)"
              R"("failure":"HOST_RESOLUTION_FAILED"})")
        << kind;
  EXPECT_EQ(packets_sent(), before);
}

TEST_F(ProbeCalls, AnycastWithoutAHostTriesTheUsersCachedDomains) {
  // No session has started, so no list is installed: the probe reads the
  // cache file. The first domain's relay (127.0.0.96) refuses; the second
  // answers.
  const std::filesystem::path cache =
      std::filesystem::temp_directory_path() / ("probe-cache-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(cache);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // any probe reads it. The second name has capitals and a trailing dot to show that cached lines
  // are normalised too.
  std::ofstream(cache / "cfproxy-domains-cache.txt") << "own-relay.test\nONE.probe.test.\n";
  SetCacheDir(cache.c_str());
  HttpPeer relay("127.0.2.3", 80);
  ASSERT_TRUE(relay.ok());
  relay.colo = "ams";
  for (int kind : {0, -1}) {
    const ordered_json r = uplink(kind, "", 0);
    EXPECT_EQ(r["alive"], true) << r.dump();
    // The reported domain is the one that answered; the refusal by the first domain leaves no
    // trace in the result.
    EXPECT_EQ(r["domain"], "one.probe.test");
    EXPECT_EQ(r["ip"], "127.0.2.3");
    EXPECT_EQ(r["colo"], "AMS");
    EXPECT_EQ(r["stage"], "VORANDEL_WS_80");
  }
  // A fully qualified given host is probed without its dot.
  const ordered_json given = uplink(0, "one.probe.test.", 0);
  EXPECT_EQ(given["alive"], true) << given.dump();
  EXPECT_EQ(given["domain"], "one.probe.test");
  const auto heads = relay.heads();
  // Two probes without a host and one with it: only the domain that works reaches this relay, once
  // for each probe.
  ASSERT_EQ(heads.size(), 3u);
  for (const auto& head : heads) EXPECT_EQ(zelpor::test::header_value(head, "host"), "kws2.one.probe.test");
  SetCacheDir("");
  std::filesystem::remove_all(cache);
}

// ---- ProbeUplinkJson: the WARP kind ---------------------------------------------------------

TEST_F(ProbeCalls, WarpEndpointAnsweringIsAliveWithItsAddress) {
  // The peer answers with a datagram of type 2 and 92 bytes, the type and size of a WireGuard
  // handshake response.
  UdpPeer peer("127.0.0.1", 0, datagram_of(2, 92));
  ASSERT_TRUE(peer.ok());
  const ordered_json r = uplink(4, "127.0.0.1:" + std::to_string(peer.port()), 0);
  EXPECT_EQ(r["alive"], true);
  EXPECT_GE(r["rtt_ms"].get<int64_t>(), 1);
  EXPECT_EQ(r["domain"], "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(r["ip"], "127.0.0.1");
  EXPECT_EQ(r["colo"], "");
  EXPECT_EQ(r["stage"], "AWG_UDP");
  EXPECT_EQ(r["failure"], "NONE");
  // One initiation is enough when the answer comes. Its 148 bytes are the fixed size of a
  // WireGuard handshake initiation.
  ASSERT_EQ(peer.received().size(), 1u);
  EXPECT_EQ(peer.received()[0].size(), 148u);
}

TEST_F(ProbeCalls, WarpEndpointThatNothingAnswersAndBareIpv6AreNotAlive) {
  // A host without a port is probed on 2408: UDP there, TCP on 443, then ping.
  UdpPeer silent("127.0.2.12", 2408, {});
  ASSERT_TRUE(silent.ok());
  const ordered_json r = uplink(4, " udp.probe.test ", 600);
  EXPECT_EQ(
      r, ordered_json::parse(R"({"alive":false,"rtt_ms":-1,"domain":"udp.probe.test:2408","ip":"127.0.2.12",)"
                             R"("colo":"","stage":"TIMEOUT","failure":"WARP_HANDSHAKE_TIMEOUT"})"));
  EXPECT_EQ(silent.received().size(), 1u);
  // The ping is the last resort and is run once. Its wait is the 600 ms rounded up to 1 s, and the
  // name is passed trimmed and without the port.
  EXPECT_EQ(ping_.runs(), std::vector<std::string>{"[-n][-c][1][-W][1][--][udp.probe.test]"});

  // Without brackets the last group of an IPv6 address cannot be told from a port, so the entry is
  // invalid. The failure code equals that of a real time-out; only the stage tells the two apart.
  EXPECT_EQ(uplink(4, "2001:db8::1", 600),
            ordered_json::parse(R"({"alive":false,"rtt_ms":-1,"domain":"2001:db8::1","ip":"","colo":"",)"
                                R"("stage":"INVALID_ENDPOINT","failure":"WARP_HANDSHAKE_TIMEOUT"})"));
}

// ---- ProbeEndpointsJson -------------------------------------------------------------------------

TEST_F(ProbeCalls, EndpointUdpAnswersAreClassifiedByLengthAndType) {
  // A type 3 datagram of 60 bytes is recognised as the protocol. Type 2 with only 59 bytes and
  // type 1 at 92 bytes still prove that something answers, but give just the weaker stage.
  UdpPeer cookie("127.0.0.21", 0, datagram_of(3, 60));
  UdpPeer short_response("127.0.0.22", 0, datagram_of(2, 59));
  UdpPeer other("127.0.0.23", 0, datagram_of(1, 92));
  ASSERT_TRUE(cookie.ok() && short_response.ok() && other.ok());
  const ordered_json a = endpoint("127.0.0.21:" + std::to_string(cookie.port()));
  EXPECT_EQ(a["stage"], "PROTOCOL_RECOGNIZED");
  EXPECT_EQ(a["is_alive"], true);
  EXPECT_GE(a["rtt_ms"].get<int64_t>(), 1);
  EXPECT_EQ(a["ip"], "127.0.0.21");
  EXPECT_EQ(a["port"], cookie.port());
  EXPECT_EQ(endpoint("127.0.0.22:" + std::to_string(short_response.port()))["stage"], "UDP_RESPONSIVE");
  EXPECT_EQ(endpoint("127.0.0.23:" + std::to_string(other.port()))["stage"], "UDP_RESPONSIVE");
  // Any answer over UDP ends the probe, recognised or not, so the ping is never reached.
  EXPECT_TRUE(ping_.runs().empty());
}

TEST_F(ProbeCalls, EndpointProbeSendsAWireGuardInitiationWithAValidMac1) {
  UdpPeer peer("127.0.0.21", 0, datagram_of(3, 64));
  ASSERT_TRUE(peer.ok());
  endpoint("127.0.0.21:" + std::to_string(peer.port()));
  endpoint("127.0.0.21:" + std::to_string(peer.port()));
  const auto received = peer.received();
  ASSERT_EQ(received.size(), 2u);
  // The check is done by Python's hashlib, an implementation independent of the engine. The MAC
  // key is the BLAKE2s hash of the label "mac1----" followed by the peer's public key.
  std::string program =
      "import base64, hashlib\n"
      "key = hashlib.blake2s(b\"mac1----\" + base64.b64decode(\"" +
      std::string(zelpor::awg::warp_peer_public_key) + "\")).digest()\n";
  for (const auto& message : received) {
    ASSERT_EQ(message.size(), 148u);
    EXPECT_EQ(message[0], 1);
    EXPECT_EQ(message[1] | message[2] | message[3], 0);
    // The last 16 bytes are mac2, which stays zero without a cookie. The peer answers each probe
    // with a datagram of the cookie type, and the second initiation still carries none.
    for (size_t i = 132; i < 148; ++i) EXPECT_EQ(message[i], 0) << i;
    std::string hex;
    for (uint8_t b : message) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    // mac1 covers the first 116 bytes and fills bytes 116 to 131; with mac2 behind it the message
    // ends at 148. Both messages go into one program, so Python is started once.
    program += "m = bytes.fromhex(\"" + hex +
               "\")\n"
               "print(hashlib.blake2s(m[:116], key=key, digest_size=16).digest() == m[116:132])\n";
  }
  // Two probes of the same endpoint must not send the same bytes: each initiation is built anew.
  EXPECT_NE(received[0], received[1]);
  const std::string verdict = zelpor::test::python_output(program);
  EXPECT_EQ(verdict, "True\nTrue\n");
}

TEST_F(ProbeCalls, EndpointWithoutUdpAnswerTriesTcpThenPing) {
  // UDP refused (nothing bound), TCP listening on the entry's own port.
  BoundSocket tcp("127.0.0.31", 0, true);
  ASSERT_TRUE(tcp.ok());
  const ordered_json on_tcp = endpoint("127.0.0.31:" + std::to_string(tcp.port()));
  EXPECT_EQ(on_tcp["stage"], "TCP_SYN_RESPONSIVE");
  EXPECT_EQ(on_tcp["is_alive"], true);
  EXPECT_GE(on_tcp["rtt_ms"].get<int64_t>(), 1);
  EXPECT_EQ(on_tcp["port"], tcp.port());
  // A silent UDP port of a VPN protocol is tried on TCP 443; the port stays.
  BoundSocket on_443("127.0.0.32", 443, true);
  ASSERT_TRUE(on_443.ok());
  // Nothing listens on these ports over TCP, so only a try on 443 can succeed. The result still
  // names the port that was asked for, 0 included.
  for (int port : {2408, 500, 4500, 1701, 0}) {
    const ordered_json r = endpoint("127.0.0.32:" + std::to_string(port));
    EXPECT_EQ(r["stage"], "TCP_SYN_RESPONSIVE") << port;
    EXPECT_EQ(r["port"], port);
  }
  // Port 2409 is not in that group: TCP is tried on 2409 itself and refused although 443 is open,
  // and the ping has no scripted reply for this host.
  EXPECT_EQ(endpoint("127.0.0.32:2409")["stage"], "TIMEOUT");
  // Nothing on UDP or TCP: the ping decides.
  ping_.reply("127.0.0.33", "64 bytes from 127.0.0.33: icmp_seq=1 ttl=64 time=7.4 ms\n");
  const ordered_json pinged = endpoint("127.0.0.33:" + std::to_string(free_port("127.0.0.33")));
  EXPECT_EQ(pinged["stage"], "ICMP_ECHO_RESPONSIVE");
  // The printed 7.4 ms is rounded to the nearest whole millisecond.
  EXPECT_EQ(pinged["rtt_ms"], 7);
  EXPECT_EQ(pinged["ip"], "127.0.0.33");
  EXPECT_EQ(ping_.runs().back(), "[-n][-c][1][-W][1][--][127.0.0.33]");
}

TEST_F(ProbeCalls, EndpointPingOutputsAreReadAsThePingProgramPrintsThem) {
  const struct {
    const char* host;
    const char* output;
    const char* stage;
    int64_t rtt_ms;
  } cases[] = {
      {"127.0.0.41", "64 bytes from 127.0.0.41: icmp_seq=1 ttl=64 time=12.6 ms\n", "ICMP_ECHO_RESPONSIVE",
       13},
      {"127.0.0.42", "64 bytes from 127.0.0.42: icmp_seq=1 ttl=64 time=0.3 ms\n", "ICMP_ECHO_RESPONSIVE", 0},
      {"127.0.0.43", "Reply: time=23ms TTL=57\nrtt min/avg/max/mdev = 10.1/20.6/30.2/5.0 ms\n",
       "ICMP_ECHO_RESPONSIVE", 21},
      {"127.0.0.44", "rtt min/avg/max/mdev = 10.1/20.6/30.2/5.0 ms\n", "ICMP_ECHO_RESPONSIVE", 21},
      {"127.0.0.45", "rtt min/avg/max/mdev = 10.1/20.6/30.2/5.0 ms\nlate time=5", "TIMEOUT", -1},
      {"127.0.0.46", "1 packets transmitted, 0 received, 100% packet loss\n", "TIMEOUT", -1},
  };
  std::string list;
  for (const auto& c : cases) {
    ping_.reply(c.host, c.output);
    // Nothing answers on port 9 of these addresses over UDP or TCP, so every entry ends at the
    // ping. The comma after the last entry adds no result of its own.
    list += std::string(c.host) + ":9,";
  }
  const ordered_json results = endpoints(list, 2500);
  ASSERT_EQ(results.size(), std::size(cases));
  for (const auto& c : cases) {
    bool found = false;
    // The list comes back ranked and not in the order given, so each case looks up its own entry
    // by address.
    for (const auto& r : results) {
      if (r["ip"] != c.host) continue;
      found = true;
      EXPECT_EQ(r["stage"], c.stage) << c.host;
      EXPECT_EQ(r["rtt_ms"], c.rtt_ms) << c.host;
    }
    EXPECT_TRUE(found) << c.host;
  }
  // Linux's options: one echo, the wait in whole seconds rounded up, the
  // host after "--".
  const auto runs = ping_.runs();
  // One run for each host, and the 2500 ms time-out becomes a wait of 3 s.
  ASSERT_EQ(runs.size(), std::size(cases));
  for (const auto& run : runs)
    EXPECT_TRUE(
        std::regex_match(run, std::regex(R"(\[-n\]\[-c\]\[1\]\[-W\]\[3\]\[--\]\[127\.0\.0\.4[1-6]\])")))
        << run;
}

TEST_F(ProbeCalls, PingStillRunningAtItsDeadlineIsKilledAndReaped) {
  ping_.sleep("127.0.0.47", 30);
  // Scripted so that a ping left to finish its 30 s would count as alive. TIMEOUT then shows that
  // it was cut off.
  ping_.reply("127.0.0.47", "time=1.0 ms\n");
  const auto started = std::chrono::steady_clock::now();
  const ordered_json r = endpoint("127.0.0.47:9", 1500);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(r["stage"], "TIMEOUT");
  const pid_t pid = ping_.last_pid();
  ASSERT_GT(pid, 0);
  // Signal 0 only asks whether the process exists. A child that was killed but not waited for
  // would still be found, so ESRCH proves that it was reaped as well.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ProbeCalls, EndpointNamesAndUnresolvableHosts) {
  UdpPeer named("127.0.2.12", 0, datagram_of(3, 60));
  ASSERT_TRUE(named.ok());
  const ordered_json r = endpoint("udp.probe.test:" + std::to_string(named.port()));
  EXPECT_EQ(r["ip"], "127.0.2.12");
  EXPECT_EQ(r["stage"], "PROTOCOL_RECOGNIZED");
  // When the lookup fails, the ip field repeats the host name instead of staying empty, and the
  // port is still the one parsed from the entry.
  EXPECT_EQ(endpoint("missing.probe.test:80"),
            ordered_json::parse(R"({"endpoint":"missing.probe.test:80","ip":"missing.probe.test","port":80,)"
                                R"("rtt_ms":-1,"is_alive":false,"stage":"DNS_RESOLUTION_FAILED"})"));
  ping_.reply("gone.probe.test", "time=9.5 ms\n");
  // A failed lookup does not end the probe: ping is still given the name, and its answer makes the
  // entry alive. The 9.5 ms are rounded up to 10.
  EXPECT_EQ(endpoint("gone.probe.test:80"),
            ordered_json::parse(R"({"endpoint":"gone.probe.test:80","ip":"gone.probe.test","port":80,)"
                                R"("rtt_ms":10,"is_alive":true,"stage":"ICMP_ECHO_RESPONSIVE"})"));
  // Fully qualified names are looked up and pinged without their dot.
  EXPECT_EQ(endpoint("udp.probe.test.:" + std::to_string(named.port()))["ip"], "127.0.2.12");
  EXPECT_EQ(endpoint("gone.probe.test.:80")["stage"], "ICMP_ECHO_RESPONSIVE");
  EXPECT_EQ(ping_.runs().back(), "[-n][-c][1][-W][1][--][gone.probe.test]");
}

TEST_F(ProbeCalls, EndpointListIsRankedBestFirst) {
  UdpPeer recognized("127.0.0.51", 0, datagram_of(3, 60));
  UdpPeer responsive("127.0.0.52", 0, datagram_of(2, 59));
  BoundSocket tcp("127.0.0.53", 0, true);
  ASSERT_TRUE(recognized.ok() && responsive.ok() && tcp.ok());
  ping_.reply("127.0.0.54", "time=250 ms\n");
  // Given in nearly the reverse of the expected order, so an unsorted result would fail. Spaces
  // around entries are trimmed and empty entries are dropped, while the malformed one is kept: six
  // results.
  const std::string list =
      " nonsense ,,127.0.0.55:9, 127.0.0.54:9 ,127.0.0.53:" + std::to_string(tcp.port()) +
      ",127.0.0.52:" + std::to_string(responsive.port()) +
      ",127.0.0.51:" + std::to_string(recognized.port()) + ", ";
  const ordered_json results = endpoints(list, 600);
  std::vector<std::string> order;
  for (const auto& r : results) order.push_back(r["stage"]);
  // The kind of answer outranks the measured time, and entries that are not alive come last.
  EXPECT_EQ(order, (std::vector<std::string>{"PROTOCOL_RECOGNIZED", "UDP_RESPONSIVE", "TCP_SYN_RESPONSIVE",
                                             "ICMP_ECHO_RESPONSIVE", "INVALID_ENDPOINT", "TIMEOUT"}));
  EXPECT_EQ(results[4], ordered_json::parse(R"({"endpoint":"nonsense","ip":"","port":0,"rtt_ms":-1,)"
                                            R"("is_alive":false,"stage":"INVALID_ENDPOINT"})"));
  EXPECT_EQ(results[5]["endpoint"], "127.0.0.55:9");
}

TEST_F(ProbeCalls, EndpointListProbesAtMostTwentyAtOnce) {
  // Every probe ends at the ping, which takes two seconds (time enough for
  // twenty to start even on a busy machine): 25 entries run as 20 and then 5.
  ping_.sleep("127.0.0.61", 2);
  std::string list;
  // The same entry 25 times: duplicates are neither merged nor answered from an earlier result,
  // and each one gets a ping of its own.
  for (int i = 0; i < 25; ++i) list += "127.0.0.61:9,";
  const ordered_json results = endpoints(list, 5000);
  EXPECT_EQ(results.size(), 25u);
  int running = 0, most = 0, started = 0;
  std::istringstream events(ping_.events());
  for (std::string word, pid; events >> word >> pid;) {
    // The log holds a line for each start and each end of a ping. Adding 1 and taking away 1 gives
    // the number running after every event, and the highest value is kept.
    running += word == "start" ? 1 : -1;
    started += word == "start" ? 1 : 0;
    most = std::max(most, running);
  }
  EXPECT_EQ(started, 25);
  // Equality checks both sides: no more than twenty run together, and the limit is really used.
  EXPECT_EQ(most, 20);
}

TEST_F(ProbeCalls, EndpointListEndsAtTheCallDeadline) {
  // Each probe ends at a ping that would sleep 60 s: the time-out asked
  // for is taken as 8 s, so each twenty probes end about 8.3 s after they
  // started, the fourth twenty are cut short at the call's 30 s, and the
  // last entry never gets its turn. All are TIMEOUT.
  ping_.sleep("127.0.0.62", 60);
  ping_.reply("127.0.0.62", "time=1.0 ms\n");
  std::string list;
  // Four full rounds of twenty and one entry more, so that one probe is still waiting for a slot
  // when the call ends.
  for (int i = 0; i < 81; ++i) list += "127.0.0.62:9,";
  const auto started = std::chrono::steady_clock::now();
  const ordered_json results = endpoints(list, INT_MAX);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 33s);
  // Entries that were cut short or never started still get a document, so the caller receives one
  // for each entry of the list.
  ASSERT_EQ(results.size(), 81u);
  for (const auto& r : results)
    EXPECT_EQ(r, ordered_json::parse(R"({"endpoint":"127.0.0.62:9","ip":"127.0.0.62","port":9,"rtt_ms":-1,)"
                                     R"("is_alive":false,"stage":"TIMEOUT"})"));
  const auto runs = ping_.runs();
  // The 81st entry was never probed, so it ran no ping. The wait of 8 in the arguments shows
  // INT_MAX brought down to the longest time-out.
  EXPECT_EQ(runs.size(), 80u);
  for (const auto& run : runs) EXPECT_EQ(run, "[-n][-c][1][-W][8][--][127.0.0.62]");
}

TEST_F(ProbeCalls, EndpointListEmptyAndTooLong) {
  const uint64_t before = packets_sent();
  EXPECT_EQ(take(ProbeEndpointsJson(nullptr, 0, 0)), "[]");
  EXPECT_EQ(take(ProbeEndpointsJson(" , ,", 0, 0)), "[]");
  std::string list;
  for (int i = 0; i < 257; ++i) list += "127.0.0.71:9,";
  // The whole list is refused with one entry whose endpoint is empty. None of the addresses is
  // probed, not even the first ones.
  const std::string refused = R"([{"endpoint":"","ip":"","port":0,"rtt_ms":-1,"is_alive":false,)"
                              R"("stage":"ENDPOINT_LIST_TOO_LONG"}])";
  EXPECT_EQ(take(ProbeEndpointsJson(list.c_str(), 0, 600)), refused);
  // There is a single entry behind 70,000 spaces, so this is refused for the length of the raw
  // text and not for the number of entries.
  EXPECT_EQ(take(ProbeEndpointsJson(std::string(70000, ' ').append("127.0.0.71:9").c_str(), 0, 600)),
            refused);
  EXPECT_EQ(packets_sent(), before);
  EXPECT_TRUE(ping_.runs().empty());
}

// ---- Hostile host texts ----------------------------------------------------------------------

TEST_F(ProbeCalls, HostileHostTextsGiveFailureDocumentsAndNoTraffic) {
  // An option-like name, a line break, a name longer than DNS allows, and shortened, hexadecimal
  // and octal IPv4 spellings that some resolvers would accept as addresses. The empty text comes
  // last.
  const std::string texts[] = {"-c2", "a\r\nb", std::string(300, 'a'), "127.1", "0x7f.1", "017.0.0.1", ""};
  const uint64_t before = packets_sent();
  for (const std::string& text : texts) {
    const char* host = text.c_str();
    EXPECT_EQ(take(ProbeTcpJson(host, 80, 300)),
              R"({"error":"Host resolution failed","rtt_ms":-1,"success":false})")
        << text;
    EXPECT_EQ(take(ProbeHttpJson(host, 300)), R"({"rtt_ms":null,"status":"ERROR_UNREACHABLE"})") << text;
    for (int kind : {2, 3})
      EXPECT_EQ(take(ProbeUplinkJson(kind, host, 300)),
                R"({"alive":false,"rtt_ms":-1,"domain":"","ip":"","colo":"","stage":"WS_PLAIN_80",)"
                R"("failure":"HOST_RESOLUTION_FAILED"})")
          << text;
    // The port is appended before the entry is parsed, so even the empty text becomes ":80", an
    // entry that is refused rather than dropped.
    const ordered_json entry = endpoint(text + ":80");
    EXPECT_EQ(entry["stage"], "INVALID_ENDPOINT") << text;
    // An invalid entry reports port 0, although the ":80" behind the host could have been read.
    EXPECT_EQ(entry["port"], 0);
    // An empty host asks the anycast and WARP kinds for their own defaults.
    if (text.empty()) continue;
    EXPECT_EQ(take(ProbeUplinkJson(0, host, 300)),
              R"({"alive":false,"rtt_ms":-1,"domain":"","ip":"","colo":"","stage":"WS_PLAIN_80",)"
              R"("failure":"HOST_RESOLUTION_FAILED"})")
        << text;
    const ordered_json warp = uplink(4, text, 300);
    // As for a bare IPv6 address, the failure code alone does not show that nothing was sent; the
    // stage does.
    EXPECT_EQ(warp["stage"], "INVALID_ENDPOINT") << text;
    EXPECT_EQ(warp["failure"], "WARP_HANDSHAKE_TIMEOUT");
  }
  // One comparison covers every text and every call of the loop, so a lookup or connection sent
  // for any of them fails the test.
  EXPECT_EQ(packets_sent(), before);
  EXPECT_TRUE(ping_.runs().empty());
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: every thread of the engine inherits it.
  g_private_namespace = zelpor::test::enter_private_network_namespace();
  // A local variable of main, created before the runner starts and destroyed after it returns, so
  // the global pointer stays valid in between.
  zelpor::test::TestCertificates certificates;
  g_certificates = &certificates;
  return zelpor::test::run_each_test_in_own_process(argc, argv);
}
