// The embedding interface driven from outside: this program links only
// libzelpor_engine.so and calls it through the C declarations. Every test
// starts from a fresh engine, so the tests pass in any order and all in
// one process; what only a fresh process has is read from child processes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/c_api.h"
#include "engine/engine_text.h"
#include "support/fresh_engine.h"
#include "support/own_process.h"
#include "support/stderr_capture.h"
#include "support/wait_until.h"

namespace {

using zelpor::test::StderrCapture;
using Lines = std::vector<std::string>;

// Each flag makes main print one engine value and exit instead of running tests. The text goes
// unquoted into a shell command, so it must hold no character special to the shell.
constexpr const char* kPrintSecretFlag = "--print-default-secret";
constexpr const char* kPrintLastErrorFlag = "--print-last-error";

// Tests on this fixture may leave flags, sizes and profiles changed, since the next one starts
// from a fresh engine. The FreshProcess tests need no fixture: they look only at what child
// processes print.
class SharedLibrary : public zelpor::test::FreshEngine {};

using zelpor::test::take;

// An empty string passes as well, so the length has to be checked separately.
bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// What a fresh process of this program prints with the flag.
std::string output_of_a_fresh_process(const char* flag) {
  // readlink writes no terminator. The zeroed array and the byte held back supply one.
  char self[4096] = {};
  // Failure gives an empty string, which cannot pass for a value: the secret must have 34
  // characters and the last error comes in brackets.
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
  // The quotes let the path of the program hold spaces.
  std::string command = "'";
  command.append(self).append("' ").append(flag);
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char buffer[128] = {};
  // fread returns at end of output or after 127 bytes, so a 34-character secret arrives whole even
  // if the pipe delivers it in pieces.
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  return std::string(buffer, n);
}

using zelpor::test::default_profile_json;

// The closing comma ends the number, so a search for generation 5 does not match 50.
std::string generation_field(uint64_t generation) {
  return "\"generation\":" + std::to_string(generation) + ",";
}

// ---- A fresh process ----

TEST(FreshProcess, DefaultSecretIsDrawnPerProcess) {
  // Two separate children are needed: within one process the secret stays the same.
  const std::string one = output_of_a_fresh_process(kPrintSecretFlag);
  const std::string two = output_of_a_fresh_process(kPrintSecretFlag);
  for (const std::string& secret : {one, two}) {
    // The length is "dd" plus 32 hex digits. It is asserted first because substr throws when its
    // start lies past the end.
    ASSERT_EQ(secret.size(), 34u) << secret;
    EXPECT_EQ(secret.substr(0, 2), "dd");
    EXPECT_TRUE(is_lower_hex(secret.substr(2))) << secret;
  }
  // Equal values would mean a constant, as two random draws of 32 hex digits practically never
  // agree.
  EXPECT_NE(one, two);
}

TEST(FreshProcess, LastErrorIsEmptyBeforeAnyStartFailure) {
  // main adds the brackets, which tell an empty error text from a child that printed nothing.
  EXPECT_EQ(output_of_a_fresh_process(kPrintLastErrorFlag), "[]");
}

// ---- Secret ----

TEST_F(SharedLibrary, DefaultSecretIsStableWithinTheProcess) {
  // The value is random, so it can only be compared with an earlier read from this same process.
  const std::string secret = take(GetMtprotoSecret());
  EXPECT_EQ(secret.size(), 34u);
  EXPECT_EQ(take(GetMtprotoSecret()), secret);
}

TEST_F(SharedLibrary, OnlyWellFormedSecretsAreStoredAndTheirCaseIsKept) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // The setter takes the 32 digits alone, while the getter puts "dd" in front of them.
  SetMtprotoSecret(upper.c_str());
  EXPECT_EQ(take(GetMtprotoSecret()), "dd" + upper);
  // Each entry breaks the rule of exactly 32 hex digits. The one ending in \xC3\xA9 has 30 digits
  // and a two-byte character, so its byte length is right and only the digit check can refuse it.
  // The one with the leading space also has 32 bytes.
  const char* ignored[] = {
      nullptr,
      "",
      "0123456789abcdef0123456789abcde",    // 31
      "0123456789abcdef0123456789abcdef0",  // 33
      "0123456789abcdef0123456789abcdeg",
      "0123456789abcdef0123456789abcd\xC3\xA9",
      " 0123456789abcdef0123456789abcde",
  };
  for (const char* secret : ignored) {
    // A new capture for each entry ties an unexpected line to the secret that caused it. A refusal
    // is silent, so the getter is the only way to notice it.
    StderrCapture log;
    SetMtprotoSecret(secret);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(take(GetMtprotoSecret()), "dd" + upper) << (secret ? secret : "null");
  }
  // A well-formed secret is still taken after the refusals, and its mixed case is not normalised.
  SetMtprotoSecret("aBsKtP5913873682hIhKcB7256872393");
  EXPECT_EQ(take(GetMtprotoSecret()), "ddaBsKtP5913873682hIhKcB7256872393");
}

// ---- Getters and string release ----

TEST_F(SharedLibrary, TextsAreNeverNull) {
  // Releasing null must be harmless, so a caller needs no check of its own.
  FreeEngineString(nullptr);
  // The raw pointer is examined before release, because an empty error must still be a real string
  // that the caller frees.
  char* last_error = GetLastError();
  ASSERT_NE(last_error, nullptr);
  FreeEngineString(last_error);
  // The expected document is built from the generation in force now, so the test does not depend
  // on a fixed starting number.
  EXPECT_EQ(take(GetNetworkProfileJson()),
            default_profile_json(zelpor::test::installed_network_generation()));
  EXPECT_FALSE(take(GetStatusLine()).empty());
  // Only the pointer is checked for these getters, and every returned text is released.
  for (auto getter : {GetAwgStatusLine, GetTlsObservabilityJson, GetDomainBalancerJson, GetStatsJson,
                      GetVpnStatusJson, GetSocks5WarmPoolJson}) {
    char* text = getter();
    ASSERT_NE(text, nullptr);
    FreeEngineString(text);
  }
}

TEST_F(SharedLibrary, SocketBufferOsSizes) {
  // The value -9 marks an output as untouched, since it is neither a size nor a return code used
  // here.
  int recv = -9, send = -9;
  // One null pointer fails the whole call, and the other output is left unwritten.
  EXPECT_EQ(GetSocketBufferOsSizes(nullptr, &send), -1);
  EXPECT_EQ(send, -9);
  EXPECT_EQ(GetSocketBufferOsSizes(&recv, nullptr), -1);
  EXPECT_EQ(recv, -9);
  // Success with zeros is the answer while no socket has been configured.
  EXPECT_EQ(GetSocketBufferOsSizes(&recv, &send), 0);
  EXPECT_EQ(recv, 0);
  EXPECT_EQ(send, 0);
}

TEST_F(SharedLibrary, FlagsReadBackAsZeroOrOne) {
  // These are the defaults. Every one of them is flipped below, so a setter that did nothing would
  // be noticed.
  EXPECT_EQ(GetTransportTls(), 0);
  EXPECT_EQ(GetClientHelloSplit(), 1);
  EXPECT_EQ(GetTlsRecordPadding(), 1);
  EXPECT_EQ(GetMobileConnectLimiter(), 0);
  EXPECT_EQ(GetSocks5Optimistic(), 1);
  EXPECT_EQ(GetSocks5UplinkMode(), 0);
  StderrCapture log;
  // Any non-zero number counts as true, negative ones too: -7 is read back as 1, and so is 42 for
  // the connect limiter.
  SetTransportTls(-7);
  SetClientHelloSplit(0);
  SetTlsRecordPadding(0);
  EXPECT_TRUE(SetMobileConnectLimiter(42));
  SetSocks5Optimistic(0);
  SetSocks5UplinkMode(1);
  // This setter and the next have no getter in this test, so their log lines are what shows the
  // stored value.
  SetTcpNoDelay(2);
  SetIpv6OnlyNetwork(0);
  EXPECT_EQ(GetTransportTls(), 1);
  EXPECT_EQ(GetClientHelloSplit(), 0);
  EXPECT_EQ(GetTlsRecordPadding(), 0);
  EXPECT_EQ(GetMobileConnectLimiter(), 1);
  EXPECT_EQ(GetSocks5Optimistic(), 0);
  EXPECT_EQ(GetSocks5UplinkMode(), 1);
  // The return value is the state now in force, not success: turning the limiter off gives false.
  EXPECT_FALSE(SetMobileConnectLimiter(0));
  EXPECT_EQ(GetMobileConnectLimiter(), 0);
  // Neither call to SetMobileConnectLimiter writes a line, and the uplink mode is logged as a
  // number where the others show true or false.
  EXPECT_EQ(log.lines(), (Lines{
                             "Transport TLS enabled: true",
                             "TLS ClientHello TCP segmentation (split) enabled: false",
                             "TLS record padding & packet size randomization enabled: false",
                             "SetSocks5Optimistic: enabled=false",
                             "SetSocks5UplinkMode: mode=1",
                             "SetTcpNoDelay: set to true",
                             "SetIpv6OnlyNetwork: ipv6_only=false",
                         }));
}

TEST_F(SharedLibrary, TlsObservabilityFollowsTheInstalledProfile) {
  const uint64_t g = zelpor::test::installed_network_generation();
  EXPECT_EQ(take(GetTlsObservabilityJson()),
            R"({"current_network_generation":)" + std::to_string(g) +
                R"(,"total_full_handshakes":0,)"
                R"("total_resumed_handshakes":0,"total_handshake_failures":0,)"
                R"("global_resumption_ratio":0.0,"hosts":[]})");
  {
    StderrCapture quiet;
    // A profile may also be a JSON array whose elements fill the fields in declared order: here
    // schema_version is 1 and generation is g + 6. The generation has to rise, or the profile
    // would be accepted without being installed.
    ASSERT_EQ(SetNetworkProfileJson(("[1," + std::to_string(g + 6) + "]").c_str()), 0);
  }
  // rfind with position 0 matches only at the start of the text. The rest of the document is not
  // compared again.
  EXPECT_EQ(take(GetTlsObservabilityJson())
                .rfind(R"({"current_network_generation":)" + std::to_string(g + 6) + ",", 0),
            0u);
}

// ---- Statistics and VPN status ----

TEST_F(SharedLibrary, StatisticsWithoutASession) {
  // The keys come in alphabetical order. Transport "socks5" and a warm_target of 12 are reported
  // even though nothing is running, and values with no measurement are null, not 0.
  const std::string idle =
      R"({"active_conns":0,"balancer_active_domain":null,"balancer_failure_count":0,)"
      R"("balancer_healthy_domains":0,"balancer_median_rtt_ms":null,"balancer_min_rtt_ms":null,)"
      R"("balancer_total_domains":0,"balancer_useful_success_count":0,"connections_awg":0,)"
      R"("connections_bad":0,"connections_cfproxy":0,"connections_total":0,"connections_ws":0,)"
      R"("mtproto_429_hits":0,"pool_hits":0,"pool_misses":0,"rx_bytes":0,"socks5_429_hits":0,)"
      R"("socks5_fallback_triggers":0,"socks5_fastpath_hits":0,"socks5_v1_downgrades":0,)"
      R"("socks5_v2_sessions":0,"tls_enabled":false,"tls_failures":0,"transport":"socks5",)"
      R"("tx_bytes":0,"vpn_established":false,"warm_inflight":0,"warm_ready":0,"warm_target":12,)"
      R"("ws_errors":0})";
  EXPECT_EQ(take(GetStatsJson()), idle);
  StderrCapture quiet;
  SetTransportTls(1);
  std::string with_tls = idle;
  // 19 is the length of "tls_enabled":false with its quotes. Comparing the whole text afterwards
  // shows that the switch changes no other field.
  with_tls.replace(with_tls.find(R"("tls_enabled":false)"), 19, R"("tls_enabled":true)");
  EXPECT_EQ(take(GetStatsJson()), with_tls);
}

// The VPN status of an engine whose profile is the WARP preset with the
// given endpoint.
std::string vpn_status(const std::string& last_error, const std::string& endpoint = "162.159.192.1:500") {
  // The endpoint is inserted twice, in the awg text and as awg_endpoint, and neither text argument
  // is escaped here, so callers pass them already in JSON form. One raw string uses the delimiter
  // x because its content includes a parenthesis followed by a quote, which would end a plain one.
  return R"({"awg":"profile='Cloudflare WARP' ep=)" + endpoint +
         R"x( fallbacks=6 ipv4=172.16.0.2 jc=0 s1=0 s2=0 h1=1 ka=Some(20)","awg_bytes_received":0,)x"
         R"("awg_endpoint":")" +
         endpoint +
         R"(","awg_init_sent":0,"awg_resp_received":0,"bytes_down":0,"bytes_up":0,)"
         R"("circuit_breaker_failures":0,"circuit_breaker_open":false,"is_established":false,)"
         R"("is_running":false,"last_error":")" +
         last_error +
         R"(","packets_down":0,"packets_up":0,"uplink_mode":"WARP AmneziaWG","uplink_mode_id":0})";
}

TEST_F(SharedLibrary, VpnStatusAndTheNativeVpnRefusal) {
  EXPECT_EQ(take(GetVpnStatusJson()), vpn_status(""));
  {
    StderrCapture quiet;
    EXPECT_EQ(SetVpnUplinkMode(7), 0);  // the document names its one mode whatever is stored
    // Only the endpoint differs in the document afterwards. The empty texts and zeros leave the
    // other values it shows as the preset had them.
    SetAwgConfigParams("192.0.2.7:2408", "", "", "", "", 0, 0, 0, 0, 0, 0, 0, 0, 0);
  }
  EXPECT_EQ(take(GetVpnStatusJson()), vpn_status("", "192.0.2.7:2408"));

  StderrCapture log;
  // Starting reports success although the VPN cannot run here. The refusal comes later from a task
  // and shows up only in the status document and the log.
  EXPECT_EQ(StartVpn(42, 0), 0);
  const std::string refused = vpn_status("Native VPN requires Unix/Android platform", "192.0.2.7:2408");
  // The whole document is polled, so the wait ends only when last_error is set and is_running is
  // false.
  EXPECT_TRUE(zelpor::test::wait_until([&] { return take(GetVpnStatusJson()) == refused; }))
      << take(GetVpnStatusJson());
  Lines lines = log.lines();
  // Lines with this prefix are not part of what is tested and would upset the exact comparison.
  std::erase_if(lines, [](const std::string& line) { return line.rfind("Engine runtime: ", 0) == 0; });
  // The task may report before StartVpn writes its own line.
  std::sort(lines.begin(), lines.end());
  // In byte order "S" comes before "[", so the sorted list has the StartVpn line first whichever
  // was written first.
  EXPECT_EQ(lines, (Lines{"StartVpn: native L3 VPN started with tun_fd=42",
                          "[ERROR] VPN fatal error: Native VPN requires Unix/Android platform"}));
  // The refusal is still there on a later read, so reading the status does not clear it.
  EXPECT_EQ(take(GetVpnStatusJson()), refused);
}

// An endpoint holding a line separator, a C1 control and DEL is shown in
// the document as the status line beside it shows it.
TEST_F(SharedLibrary, TheVpnStatusShowsTheEndpointEscapedAsTheStatusLineDoes) {
  {
    StderrCapture quiet;
    // The literal is split after \x7f because a hex escape takes every hex digit that follows, and
    // the "d" would become part of it.
    SetAwgConfigParams(
        "a\u2028b\u0085c\x7f"
        "d:2408",
        "", "", "", "", 0, 0, 0, 0, 0, 0, 0, 0, 0);
  }
  const std::string shown = R"(a\\u2028b\\u0085c\\x7fd:2408)";
  EXPECT_EQ(take(GetVpnStatusJson()), vpn_status("", shown));
}

// ---- Counts, sizes and levels ----

TEST_F(SharedLibrary, StandbyCountAndPoolSize) {
  const struct {
    int n;
    int effective;
  } standby[] = {{0, 1}, {9, 4}, {3, 3}, {-2, 1}, {2, 2}};
  // The count is held within 1 to 4: 9 becomes 4, and both 0 and -2 become 1.
  for (const auto& c : standby) {
    StderrCapture log;
    EXPECT_EQ(SetMtprotoStandbyPerActiveSlot(c.n), c.effective);
    // The line shows the limited number in both places, so a call with 9 logs requested=4 and
    // effective=4.
    EXPECT_EQ(log.lines(), Lines{"SetMtprotoStandbyPerActiveSlot: requested=" + std::to_string(c.effective) +
                                 " effective=" + std::to_string(c.effective) + " is_mobile=false"});
  }
  const struct {
    int n;
    int mapped;
    int effective;
  } pool[] = {{8, 2, 2}, {4, 4, 4}, {7, 1, 1}, {100, 4, 4}, {-5, -5, 1}, {12, 3, 3}, {0, 0, 1}};
  // In these rows a size above 4 is divided by 4, rounding down, and capped at 4: 7 gives 1, 12
  // gives 3 and 100 gives 4. Sizes up to 4 map to themselves, and the effective count is then
  // raised to at least 1, so -5 maps to -5 but takes effect as 1.
  for (const auto& c : pool) {
    StderrCapture log;
    EXPECT_EQ(SetPoolSize(c.n), c.effective) << c.n;
    const Lines lines = log.lines();
    // The call writes two lines and the second is the one compared. The count is asserted first so
    // that indexing stays within the vector.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "SetPoolSize: requested=" + std::to_string(c.n) + " mapped_standby=" +
                            std::to_string(c.mapped) + " effective=" + std::to_string(c.effective));
  }
}

TEST_F(SharedLibrary, SocketBufferSettings) {
  // Zero stands for no configured size. With both at zero the document reports the autotune
  // baseline.
  EXPECT_EQ(take(GetSocketBufferStatusJson()),
            R"({"configured_recv_bytes":0,"configured_send_bytes":0,"clamped_recv_bytes":0,)"
            R"("clamped_send_bytes":0,"last_os_recv_bytes":0,"last_os_send_bytes":0,)"
            R"("sockets_configured_total":0,"autotune_baseline":true})");
  StderrCapture log;
  // The configured value is kept as given and the clamped one is raised to the minimum: 1 stays 1
  // beside 32768. A negative size is stored as 0, and 0 is not raised.
  EXPECT_EQ(SetSocketBufferSizes(1, -1), 0);
  EXPECT_EQ(take(GetSocketBufferStatusJson()),
            R"({"configured_recv_bytes":1,"configured_send_bytes":0,"clamped_recv_bytes":32768,)"
            R"("clamped_send_bytes":0,"last_os_recv_bytes":0,"last_os_send_bytes":0,)"
            R"("sockets_configured_total":0,"autotune_baseline":false})");
  EXPECT_EQ(SetSocketBufferSizes(3000000, 65536), 0);  // above the default bound 2097152
  // Changing the bound writes no line. Its effect appears in the next call, where 9000000 is cut
  // to 8388608.
  EXPECT_EQ(SetSocketBufferMax(10000000), 0);          // stored as 8388608
  EXPECT_EQ(SetSocketBufferSizes(9000000, 8388608), 0);
  // The bound cannot go below the minimum size, so both are now 32768. The next call gets that
  // value for 40000 and for 32767 alike.
  EXPECT_EQ(SetSocketBufferMax(0), 0);  // stored as 32768
  EXPECT_EQ(SetSocketBufferSizes(40000, 32767), 0);
  // Two zeros bring the autotune baseline back, whatever the bound is.
  EXPECT_EQ(SetSocketBufferSizes(0, 0), 0);
  EXPECT_EQ(log.lines(), (Lines{
                             "SetSocketBufferSizes: requested_recv=1 requested_send=0 effective_recv=32768 "
                             "effective_send=0 autotune_baseline=false",
                             "SetSocketBufferSizes: requested_recv=3000000 requested_send=65536 "
                             "effective_recv=2097152 effective_send=65536 autotune_baseline=false",
                             "SetSocketBufferSizes: requested_recv=9000000 requested_send=8388608 "
                             "effective_recv=8388608 effective_send=8388608 autotune_baseline=false",
                             "SetSocketBufferSizes: requested_recv=40000 requested_send=32767 "
                             "effective_recv=32768 effective_send=32768 autotune_baseline=false",
                             "SetSocketBufferSizes: requested_recv=0 requested_send=0 effective_recv=0 "
                             "effective_send=0 autotune_baseline=true",
                         }));
}

TEST_F(SharedLibrary, BatteryLevelVpnModeAndKeepaliveLines) {
  StderrCapture log;
  // The level is limited to 0 through 2, so -3 is logged as 0 and 7 as 2.
  SetBatteryQoSLevel(-3);
  SetBatteryQoSLevel(7);
  // An unknown mode is accepted and logged with its own number, beside the same mode name as ever.
  EXPECT_EQ(SetVpnUplinkMode(5), 0);
  SetAwgPersistentKeepalive(0);
  // A negative number means None. It is not reduced to 16 bits, which would have turned -1 into
  // 65535.
  SetAwgPersistentKeepalive(-1);
  // Only the low 16 bits of a positive number count: 65536 leaves 0, which is None, and 65561
  // leaves 25.
  SetAwgPersistentKeepalive(65536);
  SetAwgPersistentKeepalive(65536 + 25);
  ApplyAwgWarpPreset();
  EXPECT_EQ(log.lines(),
            (Lines{
                "SetBatteryQoSLevel: set to 0",
                "SetBatteryQoSLevel: set to 2",
                "VPN: active uplink mode switched to 5 (WARP AmneziaWG)",
                "AWG persistent keepalive set to None",
                "AWG persistent keepalive set to None",
                "AWG persistent keepalive set to None",
                "AWG persistent keepalive set to Some(25)",
                "AWG: preset WARP mode applied (profile='Cloudflare WARP', Jc=0, Jmin=0, Jmax=0, "
                "fallbacks=6)",
            }));
}

TEST_F(SharedLibrary, AwgConfigRefusals) {
  StderrCapture log;
  // Null and empty texts are refused without a line, unlike a null network profile, which logs an
  // error.
  EXPECT_EQ(SetAwgConfig(nullptr), -1);
  EXPECT_EQ(SetAwgConfig(""), -1);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SharedLibrary, PromotedCandidateLogsTheDecodedDomain) {
  StderrCapture log;
  // The first four calls are refused with 0 and log nothing: data centre numbers 6 and 0 are out
  // of range, and a blank or null domain is no candidate.
  EXPECT_EQ(PromoteMtprotoAnycastCandidate(6, 0, "d.example"), 0);
  EXPECT_EQ(PromoteMtprotoAnycastCandidate(0, 1, "d.example"), 0);
  EXPECT_EQ(PromoteMtprotoAnycastCandidate(2, 0, "  "), 0);
  EXPECT_EQ(PromoteMtprotoAnycastCandidate(2, 0, nullptr), 0);
  // Spaces around the domain do not prevent promotion, and the line keeps them, hence the two
  // spaces after the colon.
  EXPECT_EQ(PromoteMtprotoAnycastCandidate(2, 0, " d.example "), 1);
  // The byte FF is not valid UTF-8. It is replaced by U+FFFD, seen below as EF BF BD, and the
  // candidate is still accepted.
  EXPECT_EQ(PromoteMtprotoAnycastCandidate(5, 1, "bad\xFFutf8"), 1);
  EXPECT_EQ(log.lines(), (Lines{"MTProto Anycast candidate promoted for DC2:  d.example ",
                                "MTProto Anycast candidate promoted for DC5: bad\xEF\xBF\xBDutf8"}));
}

// ---- Network profile ----

TEST_F(SharedLibrary, DuplicateKeyIsRefusedAndLogged) {
  const std::string before = take(GetNetworkProfileJson());
  StderrCapture log;
  // The repeated key fails the whole document, so the last value does not win and metered is not
  // applied either.
  EXPECT_EQ(SetNetworkProfileJson(R"({"generation":3,"metered":true,"generation":4})"), -1);
  EXPECT_EQ(SetNetworkProfileJson(nullptr), -1);
  const Lines lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[ERROR] SetNetworkProfileJson error: invalid network profile: duplicate key "
            "`generation`");
  // For null only the prefix is compared, leaving the wording of the reason open.
  EXPECT_EQ(lines[1].rfind("[ERROR] SetNetworkProfileJson error: invalid network profile: ", 0), 0u);
  EXPECT_EQ(take(GetNetworkProfileJson()), before);
}

// A key of the embedder's JSON reaches the error line escaped; ill-formed
// UTF-8 is already replaced when the text is taken.
TEST_F(SharedLibrary, ProfileErrorEscapesTheKey) {
  StderrCapture log;
  // The doubled backslashes send JSON escapes, which the parser decodes into real control
  // characters. The line shows them escaped again, so a key cannot break the log line in two.
  EXPECT_EQ(SetNetworkProfileJson("{\"k\\r\\n\\u001b\\u0085\":1,\"k\\r\\n\\u001b\\u0085\":2}"), -1);
  // Both raw FF bytes become U+FFFD, so the keys are still equal and count as a duplicate.
  EXPECT_EQ(SetNetworkProfileJson("{\"\xff\":1,\"\xff\":2}"), -1);
  EXPECT_EQ(
      log.lines(),
      (Lines{"[ERROR] SetNetworkProfileJson error: invalid network profile: duplicate key "
             "`k\\x0d\\x0a\\x1b\\u0085`",
             "[ERROR] SetNetworkProfileJson error: invalid network profile: duplicate key `\xef\xbf\xbd`"}));
}

TEST_F(SharedLibrary, OlderGenerationIsAcceptedButChangesNothing) {
  StderrCapture quiet;
  // Five above the installed generation makes this profile newer, and leaves room below it for the
  // older numbers tried next.
  const uint64_t g = zelpor::test::installed_network_generation() + 5;
  ASSERT_EQ(SetNetworkProfileJson(
                (R"({"generation":)" + std::to_string(g) + R"(,"transport":"wifi","metered":true})").c_str()),
            0);
  const std::string installed = take(GetNetworkProfileJson());
  EXPECT_NE(installed.find(generation_field(g)), std::string::npos);
  // An outdated profile returns 0 like an applied one, so the caller cannot tell them apart by the
  // result. Only the unchanged document shows it.
  EXPECT_EQ(SetNetworkProfileJson(
                (R"({"generation":)" + std::to_string(g - 1) + R"(,"transport":"cellular"})").c_str()),
            0);
  EXPECT_EQ(take(GetNetworkProfileJson()), installed);
  // Zero, a negative number and an older generation are all ignored, as the generation never moves
  // back.
  SetNetworkGeneration(0);
  SetNetworkGeneration(-3);
  SetNetworkGeneration(static_cast<int64_t>(g - 3));
  EXPECT_EQ(take(GetNetworkProfileJson()), installed);
  // A higher number moves the generation without a new profile.
  SetNetworkGeneration(static_cast<int64_t>(g + 4));
  EXPECT_NE(take(GetNetworkProfileJson()).find(generation_field(g + 4)), std::string::npos);
}

TEST_F(SharedLibrary, ProfileIsWrittenBackInDeclaredKeyOrder) {
  const std::string g = std::to_string(zelpor::test::installed_network_generation() + 100);
  StderrCapture quiet;
  // Keys given out of order, with an unknown key and invalid UTF-8 in a text.
  ASSERT_EQ(SetNetworkProfileJson(("{\"websocket_keep_alive_seconds\":3600,\"future_key\":[1],"
                                   "\"transport_sli\":{\"jitter_ms\":4,\"smoothed_rtt_ms\":35},"
                                   "\"transport\":\"sat\xFF\",\"generation\":" +
                                   g + ",\"screen_on\":false}")
                                      .c_str()),
            0);
  // The unknown key is gone, the unrecognised transport reads OTHER and the keepalive of 3600
  // comes back as 60. Keys left out are filled in, inside transport_sli too, where
  // success_rate_percent is 100.
  EXPECT_EQ(take(GetNetworkProfileJson()),
            R"({"schema_version":1,"generation":)" + g +
                R"(,"validated":false,"suspended":true,"metered":false,)"
                R"("roaming":false,"congested":false,"transport":"OTHER","cellular":false,"wifi":false,)"
                R"("estimated_down_kbps":0,"estimated_up_kbps":0,"screen_on":false,"power_save_mode":false,)"
                R"("power_mode":"SCREEN_OFF","transport_sli":{"measured_at_ms":0,"smoothed_rtt_ms":35,)"
                R"("jitter_ms":4,"success_rate_percent":100,"downstream_bps":0,"upstream_bps":0,)"
                R"("bufferbloat_ms":0},"happy_eyeballs_delay_ms":0,"ip_family_preference":"IPV4_ONLY",)"
                R"("websocket_keep_alive_seconds":60})");
}

TEST_F(SharedLibrary, CellularSwitchAndRuntimeInfo) {
  {
    StderrCapture quiet;
    // The raised generation gets the profile installed, and with no other key given it sets a
    // known state that is not mobile.
    const std::string g = std::to_string(zelpor::test::installed_network_generation() + 200);
    ASSERT_EQ(SetNetworkProfileJson((R"({"generation":)" + g + "}").c_str()), 0);
    SetMtprotoStandbyPerActiveSlot(2);
  }
  EXPECT_EQ(take(GetRuntimeInfoJson()),
            R"({"transport":"idle","is_mobile":false,"mtproto_standby_per_active_slot_requested":2,)"
            R"("mtproto_standby_per_active_slot_effective":2,"global_establishment_budget":10,)"
            R"("socks_concurrent_flows":0})");
  // Any non-zero argument selects cellular. The requested standby count stays 2, but the effective
  // one drops to 1 and the establishment budget from 10 to 8.
  SetCellularTransport(3);
  const std::string profile = take(GetNetworkProfileJson());
  EXPECT_NE(profile.find(R"("transport":"CELLULAR","cellular":true,"wifi":false)"), std::string::npos);
  EXPECT_EQ(take(GetRuntimeInfoJson()),
            R"({"transport":"idle","is_mobile":true,"mtproto_standby_per_active_slot_requested":2,)"
            R"("mtproto_standby_per_active_slot_effective":1,"global_establishment_budget":8,)"
            R"("socks_concurrent_flows":0})");
  // Zero selects Wi-Fi; it does not restore the transport that was set before the switch.
  SetCellularTransport(0);
  EXPECT_NE(take(GetNetworkProfileJson()).find(R"("transport":"WIFI","cellular":false,"wifi":true)"),
            std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
  // The flags are handled before any test code runs, so this getter is the first engine call main
  // makes and shows the untouched state.
  if (argc == 2 && std::strcmp(argv[1], kPrintSecretFlag) == 0) {
    char* secret = GetMtprotoSecret();
    std::fputs(secret, stdout);
    FreeEngineString(secret);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], kPrintLastErrorFlag) == 0) {
    char* last_error = GetLastError();
    // The brackets are part of the value the parent test compares.
    std::printf("[%s]", last_error);
    FreeEngineString(last_error);
    return 0;
  }
  // Everything else goes to the test runner, including a flag given together with further
  // arguments.
  return zelpor::test::run_each_test_in_own_process(argc, argv);
}
