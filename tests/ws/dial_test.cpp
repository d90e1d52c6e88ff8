// The candidate race and the candidate dial against real loopback peers:
// `openssl s_server -trace` for the TLS profiles, HelloRetryRequest and
// resumption; a packet capture for the split ClientHello; the node relay
// for upgrades; silent and refused ports for the race's pacing.
#include "ws/dial.h"
#include "ws/race.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/generations.h"
#include "core/network_profile.h"
#include "core/settings.h"
#include "core/tls_stats.h"
#include "core/tuning.h"
#include "engine/c_api.h"
#include "engine/network_profile.h"
#include "net/node_independence.h"
#include "net/recovery.h"
#include "net/route_scores.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "support/fresh_engine.h"
#include "support/stderr_capture.h"
#include "ws/client_hello_split.h"
#include "ws/send.h"
#include "ws/tls_profiles.h"
#include "ws/dial_support.h"
#include "ws/node_relay.h"

namespace zelpor::ws {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::SteadyClock;

// ---------------------------------------------------------------------------
// Test PKI, installed as the trust anchor before any TLS context is built.

const std::vector<std::string> kRelayNames = {
    "chrome.relay.test", "firefox.relay.test", "safari.relay.test",        "hrr.relay.test",
    "resume.relay.test", "relay.test",         "edge.someone.workers.dev", "site.pages.dev",
};

class DialEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    pki = test::TestPki::make(kRelayNames);
    setenv("SSL_CERT_FILE", pki.ca.c_str(), 1);
  }
  void TearDown() override {
    if (!getenv("ZELPOR_KEEP_PKI")) pki.remove();
  }
  test::TestPki pki;
};
auto* const g_env = static_cast<DialEnvironment*>(::testing::AddGlobalTestEnvironment(new DialEnvironment));

// ---------------------------------------------------------------------------
// What a dial left in the network intelligence, read from the engine's own
// route scores, recovery policy, node telemetry and log.

uint32_t ipv4_failures(std::string_view host) {
  return net::route_failure_count(core::read_network_generation(), host, net::AddressFamily::IPv4);
}

bool reached_ready(std::string_view host, const std::string& ip) {
  return net::address_reached_ready(core::read_network_generation(), host, asio::ip::make_address(ip));
}

bool has_recovery_entry(std::string_view host) {
  return net::engine_recovery_policy().entry(host).has_value();
}

// "Recovery {cause} -> {action} scope={host} level=..." was written.
bool logged_recovery(const std::string& log, std::string_view cause, std::string_view host) {
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(fmt::format("Recovery {} -> ", cause), 0) == 0 &&
        line.find(fmt::format(" scope={} ", host)) != std::string::npos)
      return true;
  }
  return false;
}

tcp::endpoint loopback(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

std::string error_text(const ConnectionError& e) { return uplink_error_reason(e); }

class DialTest : public test::FreshEngine {
 protected:
  void set_stagger_ms(uint64_t delay_ms) {
    auto profile = core::network_profile_snapshot();
    profile.happy_eyeballs_delay_ms = delay_ms;
    engine::apply_network_profile(profile);
  }

  // Runs the race; what the engine logged meanwhile is kept in log_.
  rt::Result<RaceWinner, RaceFailure> race(std::vector<tcp::endpoint> candidates, std::string host,
                                           std::string path, std::chrono::milliseconds timeout,
                                           std::optional<std::vector<uint8_t>> early = std::nullopt) {
    test::StderrCapture capture;
    auto result = runtime_.block_on(connect_ws_candidates(timeout, std::move(host), std::move(path),
                                                          std::move(candidates), std::move(early)));
    log_ += capture.text();
    return result;
  }

  std::string log_;

  void close_winner(RaceWinner& winner) { runtime_.block_on(ws_close_gracefully(winner.stream)); }

  rt::Runtime runtime_{rt::RuntimeOptions{.workers = 4}};
};

// ---------------------------------------------------------------------------
// The ClientHello as `openssl s_server -trace` prints it.

struct TracedHello {
  std::vector<uint16_t> suites;
  std::vector<std::string> alpn;
  std::string server_name;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hex digits at `at`, or -1.
int hex_byte(const std::string& text, std::size_t at) {
  if (at + 1 >= text.size()) return -1;
  const int hi = hex_digit(text[at]), lo = hex_digit(text[at + 1]);
  return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

std::vector<uint8_t> hexdump_bytes(const std::vector<std::string>& lines) {
  // "          0000 - 00 0c 00 00 09 6c 6f 63-61 6c 68 6f 73 74      .....localhost"
  // Sixteen byte columns of three characters each follow " - ".
  std::vector<uint8_t> out;
  for (const auto& line : lines) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    for (std::size_t column = 0; column < 16; ++column) {
      const std::size_t at = dash + 3 + column * 3;
      const int b = hex_byte(line, at);
      if (b < 0 || (at + 2 < line.size() && line[at + 2] != ' ' && line[at + 2] != '-')) break;
      out.push_back(static_cast<uint8_t>(b));
    }
  }
  return out;
}

// "        {0x13, 0x01} TLS_AES_128_GCM_SHA256" -> 0x1301.
std::optional<uint16_t> suite_code(const std::string& line) {
  const auto open = line.find("{0x");
  if (open == std::string::npos || line.compare(open + 5, 4, ", 0x") != 0) return std::nullopt;
  const int hi = hex_byte(line, open + 3), lo = hex_byte(line, open + 9);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint16_t>(hi << 8 | lo);
}

std::vector<TracedHello> traced_hellos(const std::string& trace) {
  std::vector<TracedHello> hellos;
  std::istringstream in(trace);
  std::string line;
  enum { None, Suites, Alpn, Sni, Other } section = None;
  std::vector<std::string> sni_lines;
  auto close_sni = [&] {
    if (section == Sni && !hellos.empty()) {
      auto bytes = hexdump_bytes(sni_lines);
      if (bytes.size() > 5) hellos.back().server_name.assign(bytes.begin() + 5, bytes.end());
    }
    sni_lines.clear();
  };
  while (std::getline(in, line)) {
    if (line.find("ClientHello, Length=") != std::string::npos) {
      close_sni();
      hellos.emplace_back();
      section = None;
    } else if (hellos.empty()) {
      continue;
    } else if (line.find("cipher_suites (len=") != std::string::npos) {
      close_sni();
      section = Suites;
    } else if (line.find("extension_type=") != std::string::npos) {
      close_sni();
      section = line.find("application_layer_protocol_negotiation(16)") != std::string::npos ? Alpn
                : line.find("server_name(0)") != std::string::npos                           ? Sni
                                                                                             : Other;
    } else if (line.find("compression_methods") != std::string::npos ||
               line.find("Received Record") != std::string::npos ||
               line.find("Sent Record") != std::string::npos) {
      close_sni();
      section = None;
    } else if (section == Suites && suite_code(line)) {
      hellos.back().suites.push_back(*suite_code(line));
    } else if (section == Alpn) {
      auto first = line.find_first_not_of(' ');
      if (first != std::string::npos) hellos.back().alpn.push_back(line.substr(first));
    } else if (section == Sni) {
      sni_lines.push_back(line);
    }
  }
  close_sni();
  return hellos;
}

// The renegotiation signalling value OpenSSL appends to a TLS 1.2-capable
// ClientHello; it names no cipher suite.
constexpr uint16_t kRenegotiationScsv = 0x00FF;

std::vector<uint16_t> without_scsv(std::vector<uint16_t> suites) {
  std::erase(suites, kRenegotiationScsv);
  return suites;
}

std::optional<core::TlsHostStats> tls_stats_for(const std::string& host) {
  for (auto& h : core::tls_observability_status().hosts)
    if (h.hostname == host) return h;
  return std::nullopt;
}

// ---------------------------------------------------------------------------

class TlsProfileDial : public DialTest, public ::testing::WithParamInterface<TlsFingerprint> {};

TEST_P(TlsProfileDial, OffersTheProfileSuitesAlpnAndServerName) {
  const TlsFingerprint profile = GetParam();
  const std::string host = std::string(fingerprint_name(profile)) + ".relay.test";
  test::OpensslServer server(g_env->pki, {"-naccept", "1"});
  net::rotation_counters().tls_fingerprint.store(static_cast<uint64_t>(profile) +
                                                 3);  // mod 3 picks the profile
  core::engine_settings().tls_enabled.store(true);

  auto result = race({loopback(server.port())}, host, "/apiws", 5000ms);
  // s_server answers the upgrade with a plain HTTP page.
  ASSERT_FALSE(result);
  const auto* rejected = result.error().as_handshake();
  ASSERT_TRUE(rejected) << error_text(result.error());
  EXPECT_EQ(rejected->status_code, 200);

  auto hellos = traced_hellos(server.trace());
  ASSERT_EQ(hellos.size(), 1u) << server.trace();
  const auto& order = cipher_suite_order(profile);
  EXPECT_EQ(without_scsv(hellos[0].suites), std::vector<uint16_t>(order.begin(), order.end()));
  EXPECT_EQ(hellos[0].alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(hellos[0].server_name, host);

  auto stats = tls_stats_for(host);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->full_handshakes, 1u);
  EXPECT_EQ(stats->last_handshake_kind, "full");
  // The upgrade failed: one IPv4 failure, a node failure at the address,
  // recovery for the rejected upgrade.
  EXPECT_EQ(ipv4_failures(host), 1u);
  auto node = net::node_telemetry_for(host);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->failure_count, 1u);
  EXPECT_EQ(node->resolved_ip, "127.0.0.1");
  EXPECT_TRUE(logged_recovery(log_, "HttpUpgradeRejected", host)) << log_;
}

INSTANTIATE_TEST_SUITE_P(Profiles, TlsProfileDial,
                         ::testing::Values(TlsFingerprint::Chrome, TlsFingerprint::Firefox,
                                           TlsFingerprint::Safari),
                         [](const auto& info) { return std::string(fingerprint_name(info.param)); });

TEST_F(DialTest, HelloRetryRequestIsReportedAsFullAfterHrr) {
  test::OpensslServer server(g_env->pki, {"-naccept", "1", "-groups", "secp384r1"});
  core::engine_settings().tls_enabled.store(true);
  auto result = race({loopback(server.port())}, "hrr.relay.test", "/apiws", 5000ms);
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().as_handshake()) << error_text(result.error());
  EXPECT_EQ(traced_hellos(server.trace()).size(), 2u);
  auto stats = tls_stats_for("hrr.relay.test");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->full_handshakes, 1u);
  EXPECT_EQ(stats->last_handshake_kind, "full_hrr");
}

TEST_F(DialTest, SecondDialToTheSameHostResumes) {
  test::OpensslServer server(g_env->pki, {"-naccept", "2"});
  core::engine_settings().tls_enabled.store(true);
  for (int i = 0; i < 2; ++i) {
    auto result = race({loopback(server.port())}, "resume.relay.test", "/apiws", 5000ms);
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().as_handshake()) << error_text(result.error());
  }
  auto stats = tls_stats_for("resume.relay.test");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->full_handshakes, 1u);
  EXPECT_EQ(stats->resumed_handshakes, 1u);
  EXPECT_EQ(stats->last_handshake_kind, "resumed");
  EXPECT_NE(server.trace().find("extension_type=psk(41)"), std::string::npos);
}

// Tunnels to one host that start together all offer the cached session; a
// handshake of one of them must not spoil it for the others.
TEST_F(DialTest, DialsStartedTogetherAllResume) {
  test::OpensslServer server(g_env->pki, {"-naccept", "5"});
  core::engine_settings().tls_enabled.store(true);
  auto first = race({loopback(server.port())}, "resume.relay.test", "/apiws", 5000ms);
  ASSERT_FALSE(first);
  ASSERT_TRUE(first.error().as_handshake()) << error_text(first.error());
  std::vector<rt::JoinHandle<rt::Result<RaceWinner, RaceFailure>>> dials;
  for (int i = 0; i < 4; ++i)
    dials.push_back(
        rt::spawn(runtime_.executor(), connect_ws_candidates(5000ms, "resume.relay.test", "/apiws",
                                                             {loopback(server.port())}, std::nullopt)));
  for (auto& dial : dials) {
    auto result = runtime_.block_on(dial.join());
    ASSERT_TRUE(result && !*result);
    EXPECT_TRUE(result->error().as_handshake()) << error_text(result->error());
  }
  auto stats = tls_stats_for("resume.relay.test");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->full_handshakes, 1u);
  EXPECT_EQ(stats->resumed_handshakes, 4u);
}

TEST_F(DialTest, UntrustedCertificateFailsTheTlsStage) {
  // The server presents a certificate for other names than the host.
  test::OpensslServer server(g_env->pki, {"-naccept", "1"});
  core::engine_settings().tls_enabled.store(true);
  auto result = race({loopback(server.port())}, "not-in-the-certificate.test", "/apiws", 5000ms);
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is_io()) << error_text(result.error());
  auto stats = tls_stats_for("not-in-the-certificate.test");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->handshake_failures, 1u);
  EXPECT_EQ(stats->last_handshake_kind, "failed");
  EXPECT_NE(stats->last_error.value_or("").find("certificate verify failed"), std::string::npos)
      << stats->last_error.value_or("");
  // A TLS failure reaches the route scores, the node telemetry and recovery.
  EXPECT_EQ(ipv4_failures("not-in-the-certificate.test"), 1u);
  auto node = net::node_telemetry_for("not-in-the-certificate.test");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->failure_count, 1u);
  EXPECT_EQ(node->resolved_ip, "127.0.0.1");
  EXPECT_TRUE(logged_recovery(log_, "TlsReset", "not-in-the-certificate.test")) << log_;
}

// ---------------------------------------------------------------------------
// The first ClientHello record on the wire, segment by segment.

struct SplitCase {
  std::string host;
  bool split_enabled;
  bool expect_split;
};

class SplitOnTheWire : public DialTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitOnTheWire, FirstRecordSegments) {
  const SplitCase& c = GetParam();
  test::SilentServer server;  // takes the ClientHello and never answers
  test::SegmentCapture capture(server.port());
  if (!capture.available()) GTEST_SKIP() << "no packet socket (needs the isolated runner)";
  core::engine_settings().tls_enabled.store(true);
  core::engine_settings().client_hello_split_enabled.store(c.split_enabled);

  auto result = race({loopback(server.port())}, c.host, "/apiws", 600ms);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_timeout()) << error_text(result.error());
  // The TLS stage's own time-out (50 ms inside the race's deadline) is
  // recorded unless the race's deadline ended the dial first.
  if (auto stats = tls_stats_for(c.host)) {
    EXPECT_EQ(stats->last_error, "handshake_timeout");
  }

  capture.drain();
  std::vector<uint8_t> bytes;
  for (const auto& s : capture.payloads()) bytes.insert(bytes.end(), s.begin(), s.end());
  ASSERT_GE(bytes.size(), 5u);
  const std::size_t record = 5 + static_cast<std::size_t>(bytes[3] << 8 | bytes[4]);
  ASSERT_EQ(bytes.size(), record) << "only the ClientHello record is sent";
  const auto sizes = capture.sizes();
  if (c.expect_split) {
    const auto point = client_hello_sni_split_point(bytes);
    ASSERT_TRUE(point);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{*point, record - *point}));
  } else {
    EXPECT_EQ(sizes, std::vector<std::size_t>{record});
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, SplitOnTheWire,
                         ::testing::Values(SplitCase{"edge.someone.workers.dev", true, true},
                                           SplitCase{"site.pages.dev", true, true},
                                           SplitCase{"relay.test", true, false},
                                           SplitCase{"edge.someone.workers.dev", false, false}),
                         [](const auto& info) {
                           std::string name = info.param.host + (info.param.split_enabled ? "_on" : "_off");
                           std::replace_if(
                               name.begin(), name.end(),
                               [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
                           return name;
                         });

// ---------------------------------------------------------------------------
// The race's pacing over three loopback candidates: silent (accepts, never
// answers the upgrade), refused (nothing listens), good (the node relay).

// True when the caller's own time-out dropped the race (10 s budget).
rt::Task<bool> race_given_up_after(std::chrono::milliseconds limit, uint16_t port) {
  std::string host = "relay.test", path = "/echo";
  std::vector<tcp::endpoint> candidates{loopback(port)};
  auto outcome = co_await rt::timeout(limit, connect_ws_candidates(10000ms, std::move(host), std::move(path),
                                                                   std::move(candidates), std::nullopt));
  co_return !outcome;
}

class RaceTiming : public DialTest {
 protected:
  void SetUp() override {
    DialTest::SetUp();
    set_stagger_ms(1000);  // wide enough that a tick and an immediate start never blur
    ASSERT_EQ(candidate_stagger(), 1000ms);
  }
  test::NodeRelay relay_;
  test::SilentServer silent_;
  const uint16_t refused_ = test::refused_port();
};

TEST_F(RaceTiming, RefusalStartsTheNextCandidateAtOnce) {
  const auto start = SteadyClock::now();
  auto result = race({loopback(refused_), loopback(silent_.port()), loopback(relay_.port())}, "relay.test",
                     "/echo", 8000ms);
  const auto elapsed = SteadyClock::now() - start;
  ASSERT_TRUE(result) << error_text(result.error());
  EXPECT_EQ(result->address, loopback(relay_.port()));
  EXPECT_EQ(result->stream->peer_ip(), loopback(relay_.port()).address());
  // The silent candidate started right after the refusal, not on the tick;
  // the good one on the first tick after that.
  auto silent_started = silent_.accepted_at(0, 0ms);
  ASSERT_TRUE(silent_started);
  EXPECT_LT(*silent_started - start, 500ms);
  EXPECT_GE(elapsed, 990ms);
  EXPECT_LT(elapsed, 1900ms);
  // The loser is closed once the race has its winner.
  EXPECT_TRUE(silent_.closed_by_peer(0, 3000ms));
  // The refusal was a TCP failure (recovery, node telemetry); the Ready of
  // the same family then cleared the family's failures and the host's
  // recovery state.
  EXPECT_TRUE(logged_recovery(log_, "TcpTimeout", "relay.test")) << log_;
  EXPECT_TRUE(reached_ready("relay.test", "127.0.0.1"));
  EXPECT_EQ(ipv4_failures("relay.test"), 0u);
  EXPECT_FALSE(has_recovery_entry("relay.test"));
  auto node = net::node_telemetry_for("relay.test");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->failure_count, 1u);
  EXPECT_EQ(node->success_count, 1u);
  EXPECT_EQ(node->colo, "UNKNOWN");
  close_winner(*result);
}

TEST_F(RaceTiming, StaggerPacesTheNextCandidate) {
  const auto start = SteadyClock::now();
  auto result = race({loopback(silent_.port()), loopback(relay_.port()), loopback(refused_)}, "relay.test",
                     "/echo", 8000ms);
  const auto elapsed = SteadyClock::now() - start;
  ASSERT_TRUE(result) << error_text(result.error());
  EXPECT_EQ(result->address, loopback(relay_.port()));
  EXPECT_GE(elapsed, 990ms);
  EXPECT_LT(elapsed, 1900ms);
  // The third candidate was never started: its tick came after the winner.
  EXPECT_FALSE(logged_recovery(log_, "TcpTimeout", "relay.test")) << log_;
  EXPECT_EQ(net::node_telemetry_for("relay.test")->failure_count, 0u);
  EXPECT_TRUE(silent_.closed_by_peer(0, 3000ms));
  close_winner(*result);
}

TEST_F(RaceTiming, FailuresAndDeadline) {
  auto empty = race({}, "relay.test", "/echo", 1000ms);
  ASSERT_FALSE(empty);
  ASSERT_TRUE(empty.error().other_text());
  EXPECT_EQ(*empty.error().other_text(), "no candidate addresses provided");

  // A lone failure comes back as soon as it arrives.
  auto start = SteadyClock::now();
  auto refused = race({loopback(refused_)}, "relay.test", "/echo", 8000ms);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().as_io()) << error_text(refused.error());
  EXPECT_EQ(refused.error().as_io()->kind, rt::IoErrorKind::ConnectionRefused);
  EXPECT_LT(SteadyClock::now() - start, 900ms);

  // Every candidate failed: the last failure.
  auto both = race({loopback(refused_), loopback(refused_)}, "relay.test", "/echo", 8000ms);
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().is_io());

  // A rate-limit answer is kept over a later failure and over the deadline.
  // The refusals above advanced the address rotation, which would put the
  // silent candidate first: a socket reset sets the route state back.
  {
    test::StderrCapture quiet;
    ResetNetworkSocketsExternal();
  }
  auto limited = race({loopback(relay_.port()), loopback(refused_)}, "relay.test", "/raw?status=429", 8000ms);
  ASSERT_FALSE(limited);
  ASSERT_TRUE(limited.error().as_handshake()) << error_text(limited.error());
  EXPECT_EQ(limited.error().as_handshake()->status_code, 429);
  auto limited_then_silent =
      race({loopback(relay_.port()), loopback(silent_.port())}, "relay.test", "/raw?status=429", 300ms);
  ASSERT_FALSE(limited_then_silent);
  ASSERT_TRUE(limited_then_silent.error().as_handshake()) << error_text(limited_then_silent.error());
  EXPECT_EQ(limited_then_silent.error().as_handshake()->status_code, 429);

  // The deadline wins over a candidate that never answers.
  auto silent = race({loopback(silent_.port())}, "relay.test", "/echo", 300ms);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().is_timeout()) << error_text(silent.error());
}

TEST_F(RaceTiming, DroppedRaceCancelsItsDials) {
  // The caller gives up after 300 ms on a race with a 10 s budget: the
  // silent candidate's dial must stop at once, not run on to its own time-out.
  EXPECT_TRUE(runtime_.block_on(race_given_up_after(300ms, silent_.port())));
  ASSERT_TRUE(silent_.accepted_at(0, 1000ms));
  EXPECT_TRUE(silent_.closed_by_peer(0, 2000ms));
}

// ---------------------------------------------------------------------------
// Upgrade outcomes.

TEST_F(DialTest, RejectedUpgradesReportTheirCause) {
  test::NodeRelay relay;
  struct Case {
    int status;
    std::string host;
    std::string cause;
  };
  for (const Case& c : {Case{429, "limited.relay.test", "RateLimited429"},
                        Case{403, "refusing.relay.test", "HttpUpgradeRejected"}}) {
    auto result = race({loopback(relay.port())}, c.host, "/raw?status=" + std::to_string(c.status), 5000ms);
    ASSERT_FALSE(result);
    const auto* rejected = result.error().as_handshake();
    ASSERT_TRUE(rejected) << error_text(result.error());
    EXPECT_EQ(rejected->status_code, c.status);
    EXPECT_EQ(result.error().address, loopback(relay.port()));  // the failure names its address
    EXPECT_TRUE(logged_recovery(log_, c.cause, c.host)) << c.status << log_;
    EXPECT_EQ(ipv4_failures(c.host), 1u);
    EXPECT_EQ(net::node_telemetry_for(c.host)->failure_count, 1u);
  }
}

TEST_F(DialTest, GenerationChangeDuringTheDialClosesTheTunnel) {
  test::NodeRelay relay;
  const auto successes = [] {
    const auto node = net::node_telemetry_for("relay.test");
    return node ? node->success_count : 0;
  };
  const uint64_t successes_before = successes();
  // The upgrade is answered 600 ms late; a setter moves the configuration
  // generation meanwhile.
  std::thread setter([] {
    std::this_thread::sleep_for(200ms);
    test::StderrCapture quiet;
    SetCacheDir("");
  });
  auto result = race({loopback(relay.port())}, "relay.test", "/echo?answerAfterMs=600", 5000ms);
  setter.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_canceled()) << error_text(result.error());
  EXPECT_TRUE(relay.wait_event("close", 5000ms));
  EXPECT_TRUE(reached_ready("relay.test", "127.0.0.1"));
  // What the node did for a configuration that is gone is not learned.
  EXPECT_EQ(successes(), successes_before);
}

// Answers every request head with 403 and remembers the heads.
class RejectingServer {
 public:
  RejectingServer() : listener_(test::listen_loopback(&port_)) {
    thread_ = std::thread([this] {
      while (true) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        const std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
        (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(fd);
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
    });
  }
  ~RejectingServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  uint16_t port_ = 0;
  int listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

TEST_F(DialTest, FailedUpgradeGivesTheEarlyDataBack) {
  set_stagger_ms(2000);
  RejectingServer rejecting;
  test::NodeRelay relay;
  const std::vector<uint8_t> early = {'h', 'e', 'l', 'l', 'o'};
  auto result =
      race({loopback(rejecting.port()), loopback(relay.port())}, "relay.test", "/echo", 8000ms, early);
  ASSERT_TRUE(result) << error_text(result.error());
  EXPECT_EQ(result->address, loopback(relay.port()));
  const std::string protocol = "Sec-WebSocket-Protocol: aGVsbG8\r\n";  // base64url of "hello"
  ASSERT_EQ(rejecting.heads().size(), 1u);
  EXPECT_NE(rejecting.heads()[0].find(protocol), std::string::npos);
  auto request = relay.wait_event("request");
  ASSERT_TRUE(request);
  EXPECT_NE(request->value("head", "").find(protocol), std::string::npos) << request->dump();
  close_winner(*result);
}

TEST_F(DialTest, MobileConnectLimiterGivesItsSlotsBack) {
  test::NodeRelay relay;
  auto profile = core::network_profile_snapshot();
  profile.transport = "CELLULAR";
  profile.cellular = true;
  engine::apply_network_profile(profile);
  ASSERT_TRUE(core::is_mobile());
  core::engine_settings().mobile_connect_limiter_enabled.store(true);
  auto result = race({loopback(test::refused_port()), loopback(relay.port())}, "relay.test", "/echo", 5000ms);
  ASSERT_TRUE(result) << error_text(result.error());
  EXPECT_EQ(connect_slots_held(), 0u);
  close_winner(*result);
}

// On a saving mobile network four connects may be under way at once: while
// four candidates hang in their TCP connect, the fifth (a working relay)
// waits for a slot until one of them gives up, 50 ms before the race's
// deadline. Whether the fifth can still win in what is left depends on the
// scheduling; that it cannot win before then does not.
TEST_F(DialTest, MobileConnectLimiterHoldsBackConnectsBeyondTheLimit) {
  test::NodeRelay relay;
  auto profile = core::network_profile_snapshot();
  profile.transport = "CELLULAR";
  profile.cellular = true;
  profile.power_save_mode = true;
  engine::apply_network_profile(profile);
  ASSERT_EQ(core::profile_connect_parallelism(), 4u);
  core::engine_settings().mobile_connect_limiter_enabled.store(true);
  set_stagger_ms(10);
  std::vector<std::unique_ptr<test::HungListener>> hung;
  std::vector<tcp::endpoint> candidates;
  for (int i = 0; i < 4; ++i) {
    hung.push_back(std::make_unique<test::HungListener>());
    candidates.push_back(loopback(hung.back()->port()));
  }
  candidates.push_back(loopback(relay.port()));
  std::atomic<bool> done{false};
  std::size_t most_held = 0;
  std::thread watcher([&] {
    while (!done.load()) {
      most_held = std::max(most_held, connect_slots_held());
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  auto result = race(candidates, "relay.test", "/echo", 1500ms);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  done = true;
  watcher.join();
  if (result) {
    EXPECT_GE(elapsed, 1400ms) << "the fifth candidate connected past the limit";
  }
  EXPECT_EQ(most_held, 4u);
  EXPECT_EQ(connect_slots_held(), 0u);
  if (result) close_winner(*result);
}

// ---------------------------------------------------------------------------

TEST(DialStages, TimeOutsCutFromTheRemainingBudget) {
  using D = std::chrono::steady_clock::duration;
  struct Case {
    std::chrono::milliseconds remaining, tcp, tls, upgrade;
  };
  for (const Case& c : {
           Case{0ms, 0ms, 10000ms, 0ms},
           Case{40ms, 0ms, 10000ms, 0ms},
           Case{50ms, 0ms, 10000ms, 0ms},
           Case{1000ms, 950ms, 950ms, 950ms},
           Case{20000ms, 10000ms, 10000ms, 19950ms},
       }) {
    EXPECT_EQ(tcp_stage_timeout(D(c.remaining)), D(c.tcp)) << c.remaining.count();
    EXPECT_EQ(tls_stage_timeout(D(c.remaining)), D(c.tls)) << c.remaining.count();
    EXPECT_EQ(upgrade_stage_timeout(D(c.remaining)), D(c.upgrade)) << c.remaining.count();
  }
}

TEST(DialStages, AddressTextAndStageNames) {
  EXPECT_EQ(format_candidate_address({asio::ip::make_address("104.16.1.2"), 443}), "104.16.1.2:443");
  EXPECT_EQ(format_candidate_address({asio::ip::make_address("2606:4700::1"), 443}), "[2606:4700::1]:443");
  EXPECT_EQ(stage_name(EstablishmentStage::Dns), "Dns");
  EXPECT_EQ(stage_name(EstablishmentStage::Wss), "Wss");
  EXPECT_EQ(static_cast<int>(EstablishmentStage::Ready), 4);
}

}  // namespace
}  // namespace zelpor::ws
