// The setters inside the engine: which ones move the configuration
// generation, and what they change in the subsystems, on a fresh engine.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cloudflare/cooldowns.h"
#include "cloudflare/host_memory.h"
#include "core/generations.h"
#include "core/network_profile.h"
#include "core/settings.h"
#include "core/state.h"
#include "engine/c_api.h"
#include "engine/c_text.h"
#include "net/dns.h"
#include "support/fresh_engine.h"
#include "support/stderr_capture.h"

namespace zelpor::engine {
namespace {

using core::GenerationSnapshot;
using core::snapshot_generations;

// Calls the exported C functions from inside the engine's namespace and reads their effect
// directly from the core, cf and net state, which a front end can't do. The usual pattern is to
// seed state or take a generation snapshot, start a StderrCapture, call the setter and compare.
// Where a capture starts matters: tests that compare all log lines open it after any seeding whose
// output should not count. The settings are shared by the whole process, so the tests rely on the
// fixture for a clean start. The last test needs no engine state and covers the text helpers at
// the C boundary.
class Setters : public test::FreshEngine {};

// The returned text belongs to the caller, so it is copied before FreeEngineString releases it.
std::string balancer_json() {
  char* text = GetDomainBalancerJson();
  std::string out(text);
  FreeEngineString(text);
  return out;
}

// A profile that the AmneziaWG INI loader accepts.
constexpr const char* kGoodAwgProfile =
    "[Interface]\nPrivateKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAddress = 10.0.0.2\n"
    "[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nEndpoint = 192.0.2.1:51820\n";

// Holding the call in a function delays it until the snapshot before it has been taken. The name
// identifies the entry when a check in the shared loop fails.
struct Call {
  const char* name;
  std::function<void()> run;
};

TEST_F(Setters, EachBumpingSetterRaisesTheConfigurationGenerationByOne) {
  // A bump doesn't depend on a change or on success. Setting TLS to 1 twice counts twice, and a
  // refused Worker host or a refused AmneziaWG profile still counts, the latter although it
  // returns -1.
  const Call calls[] = {
      {"SetTransportTls(1)", [] { SetTransportTls(1); }},
      {"SetTransportTls(1) again", [] { SetTransportTls(1); }},
      {"SetWorkerHost", [] { SetWorkerHost(1, "w.example"); }},
      {"SetWorkerHost refused host", [] { SetWorkerHost(1, "a b"); }},
      {"SetCacheDir", [] { SetCacheDir("/tmp/c"); }},
      {"SetCacheDir(null)", [] { SetCacheDir(nullptr); }},
      {"SetSocks5UplinkMode", [] { SetSocks5UplinkMode(1); }},
      {"SetClientHelloSplit", [] { SetClientHelloSplit(0); }},
      {"SetTlsRecordPadding", [] { SetTlsRecordPadding(0); }},
      {"PromoteMtprotoAnycastCandidate", [] { PromoteMtprotoAnycastCandidate(2, 0, "d.example"); }},
      {"SetAwgConfig accepted", [] { EXPECT_EQ(SetAwgConfig(kGoodAwgProfile), 0); }},
      {"SetAwgConfig refused", [] { EXPECT_EQ(SetAwgConfig("bad"), -1); }},
      {"SetAwgConfigParams",
       [] { SetAwgConfigParams(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0); }},
      {"ApplyAwgWarpPreset", [] { ApplyAwgWarpPreset(); }},
  };
  test::StderrCapture quiet;
  for (const auto& call : calls) {
    const GenerationSnapshot before = snapshot_generations();
    call.run();
    const GenerationSnapshot after = snapshot_generations();
    // Exactly one step is required, so a setter that bumps both itself and through a helper fails.
    // The snapshot is renewed for each entry, so earlier calls don't matter.
    EXPECT_EQ(after.configuration, before.configuration + 1) << call.name;
    EXPECT_EQ(after.network, before.network) << call.name;
    EXPECT_EQ(after.routing, before.routing) << call.name;
  }
}

TEST_F(Setters, OtherSettersStoreWithoutABump) {
  // The refusals listed here return before anything is touched: a null or empty profile, unlike
  // the malformed "bad" above, data centre numbers 0 and 6, and a domain that is null or only
  // blanks.
  const Call calls[] = {
      {"SetMtprotoSecret", [] { SetMtprotoSecret("0123456789abcdef0123456789abcdef"); }},
      {"SetSocks5Credentials", [] { SetSocks5Credentials("u", "p"); }},
      {"SetSocks5Optimistic", [] { SetSocks5Optimistic(0); }},
      {"SetTcpNoDelay", [] { SetTcpNoDelay(1); }},
      {"SetTlsRecordTakeOver", [] { SetTlsRecordTakeOver(0); }},
      {"SetMobileConnectLimiter", [] { SetMobileConnectLimiter(1); }},
      {"SetIpv6OnlyNetwork", [] { SetIpv6OnlyNetwork(1); }},
      {"SetSocketProtectCallback", [] { SetSocketProtectCallback(nullptr); }},
      {"SetMtprotoStandbyPerActiveSlot", [] { SetMtprotoStandbyPerActiveSlot(3); }},
      {"SetPoolSize", [] { SetPoolSize(8); }},
      {"SetSocketBufferMax", [] { SetSocketBufferMax(65536); }},
      {"SetSocketBufferSizes", [] { SetSocketBufferSizes(65536, 65536); }},
      {"SetBatteryQoSLevel", [] { SetBatteryQoSLevel(1); }},
      {"SetAwgPersistentKeepalive", [] { SetAwgPersistentKeepalive(25); }},
      {"SetVpnUplinkMode", [] { SetVpnUplinkMode(3); }},
      {"SetAwgConfig(null)", [] { EXPECT_EQ(SetAwgConfig(nullptr), -1); }},
      {"SetAwgConfig(\"\")", [] { EXPECT_EQ(SetAwgConfig(""), -1); }},
      {"Promote dc 6", [] { EXPECT_EQ(PromoteMtprotoAnycastCandidate(6, 0, "d.example"), 0); }},
      {"Promote dc 0", [] { EXPECT_EQ(PromoteMtprotoAnycastCandidate(0, 0, "d.example"), 0); }},
      {"Promote blank", [] { EXPECT_EQ(PromoteMtprotoAnycastCandidate(2, 0, " \t "), 0); }},
      {"Promote null", [] { EXPECT_EQ(PromoteMtprotoAnycastCandidate(2, 0, nullptr), 0); }},
      {"SetNetworkProfileJson refused", [] { EXPECT_EQ(SetNetworkProfileJson("x"), -1); }},
  };
  test::StderrCapture quiet;
  for (const auto& call : calls) {
    const GenerationSnapshot before = snapshot_generations();
    call.run();
    // Compares the whole snapshot, so the network and routing generations are covered as well.
    EXPECT_EQ(snapshot_generations(), before) << call.name;
  }
}

TEST_F(Setters, TransportTlsEmptiesTheCachesItGuards) {
  namespace asio = boost::asio;
  // Plants one entry in each cache under the current generations. The asserts on the first two
  // show that they really were stored; otherwise an empty cache at the end would prove nothing.
  const auto generations = core::snapshot_generations();
  const auto address = asio::ip::make_address("192.0.2.5");
  cf::remember_sticky_winner(generations, "sticky.example", cf::SocketAddress(address, 443));
  ASSERT_TRUE(cf::sticky_winner("sticky.example"));
  ASSERT_TRUE(cf::cache_cf_resolution(generations, "resolved.example", {address}));
  cf::open_recovery_circuit("circuit.example", std::chrono::seconds(30), "test", generations.network,
                            ws::EstablishmentStage::Wss);
  net::resolver_cache().store("system.example", {address}, generations.network,
                              net::ResolverCache::Clock::now());
  test::StderrCapture log;
  // Any nonzero value should mean on, so 7 is read back as 1.
  SetTransportTls(7);
  EXPECT_EQ(GetTransportTls(), 1);
  EXPECT_FALSE(cf::sticky_winner("sticky.example"));
  // These tables are counted instead of queried, so an entry that a lookup no longer finds but
  // that still takes up space fails the test.
  EXPECT_EQ(cf::cf_host_memory().resolutions.size(), 0u);
  EXPECT_EQ(cf::cf_hold_tables().circuits.size(), 0u);
  EXPECT_EQ(net::resolver_cache().size(), 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Transport TLS enabled: true"});
}

TEST_F(Setters, WorkerHostIsStoredTwiceAsGiven) {
  core::last_good_upstream_host().set("old.example");
  // With the flag at 0 the host is stored all the same, just not enabled. The last good upstream
  // is forgotten, because it was learned under the previous setting.
  SetWorkerHost(0, "w1.example.workers.dev");
  EXPECT_FALSE(core::custom_worker_enabled());
  EXPECT_EQ(core::last_good_upstream_host().get(), "");
  const auto state = core::cf_proxy_state().get();
  EXPECT_EQ(state.custom_worker, "w1.example.workers.dev");
  EXPECT_EQ(state.custom_worker_copy, "w1.example.workers.dev");
  // A negative flag counts as on, and a null host is stored as the empty string without switching
  // the flag off.
  SetWorkerHost(-1, nullptr);
  EXPECT_TRUE(core::custom_worker_enabled());
  EXPECT_EQ(core::cf_proxy_state().get().custom_worker, "");
}

TEST_F(Setters, WorkerHostThatCouldInjectIntoTheUpgradeRequestIsRefused) {
  // Blanks at either end are refused rather than trimmed. The list also holds control characters
  // and blanks outside ASCII, as well as a scheme, a path and a query.
  const char* refused[] = {
      " w.example",        "w.example ",     "w .example",    "w\tx",  "w.example\r\nX-Evil: 1",
      "https://w.example", "w.example/path", "w.example?q=1", "w\x7f", "w\xC2\x85x",
      "w\xE3\x80\x80x",
  };
  for (const char* host : refused) {
    // Sets a valid host first, so the check below shows that a refusal clears the old host instead
    // of keeping it. The enabled flag stays on.
    SetWorkerHost(1, "previous.example");
    test::StderrCapture log;
    SetWorkerHost(1, host);
    const auto lines = log.lines();
    // One line even for the host with a line break in it: the refused text must not be able to
    // start a log line of its own.
    ASSERT_EQ(lines.size(), 1u) << host;
    EXPECT_EQ(lines[0].rfind("[WARN] SetWorkerHost: refusing Worker host \"", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].find('\r'), std::string::npos);
    EXPECT_EQ(core::cf_proxy_state().get().custom_worker, "") << host;
    EXPECT_TRUE(core::custom_worker_enabled());
  }
  // A colon is allowed for a port and inside a bracketed IPv6 address, so the check can't simply
  // refuse it.
  const char* accepted[] = {"w.example", "w.example:8443", "xn--d1acufc.example", "[2001:db8::1]"};
  for (const char* host : accepted) {
    test::StderrCapture log;
    SetWorkerHost(1, host);
    EXPECT_TRUE(log.lines().empty()) << host;
    EXPECT_EQ(core::custom_worker(), host);
  }
}

TEST_F(Setters, CacheDirIsTrimmed) {
  // The end is a space, the three-byte ideographic space and a newline. A trim that knew only
  // ASCII would drop the newline and then stop.
  SetCacheDir(" \t/var/cache/zelpor \xE3\x80\x80\n");
  EXPECT_EQ(core::cf_proxy_state().get().cache_dir, "/var/cache/zelpor");
}

TEST_F(Setters, Socks5UplinkModeIsStoredAsGiven) {
  test::StderrCapture log;
  SetSocks5UplinkMode(-4);
  EXPECT_EQ(GetSocks5UplinkMode(), -4);
  // The raw number survives for the getter, while engine code that asks for the mode gets Worker
  // for the unknown value -4.
  EXPECT_EQ(core::socks5_uplink_mode(), core::Socks5UplinkMode::Worker);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"SetSocks5UplinkMode: mode=-4"});
}

TEST_F(Setters, PromotedDomainReachesTheBalancerUntrimmed) {
  test::StderrCapture log;
  // The 5 shows up as is_media true, so any nonzero flag is not kept as a number. The log shows
  // the domain as passed in, hence three spaces after the colon: one from the message and two from
  // the argument.
  EXPECT_EQ(PromoteMtprotoAnycastCandidate(3, 5, "  kws3.D.example "), 1);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"MTProto Anycast candidate promoted for DC3:   kws3.D.example "});
  // The balancer keys the domain itself (trimmed, DC label dropped, lower case).
  EXPECT_NE(balancer_json().find(R"({"dc_id":3,"is_media":true,"active_domain":"d.example",)"),
            std::string::npos)
      << balancer_json();
}

TEST_F(Setters, BatteryLevelIsClamped) {
  test::StderrCapture log;
  // Levels run from 0 to 2, so -3 becomes 0 and 7 becomes 2. The log lines name the level after
  // clamping, not the one requested.
  SetBatteryQoSLevel(-3);
  EXPECT_EQ(core::get_battery_qos_level(), 0);
  SetBatteryQoSLevel(7);
  EXPECT_EQ(core::get_battery_qos_level(), 2);
  SetBatteryQoSLevel(1);
  EXPECT_EQ(core::get_battery_qos_level(), 1);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"SetBatteryQoSLevel: set to 0", "SetBatteryQoSLevel: set to 2",
                                      "SetBatteryQoSLevel: set to 1"}));
}

TEST_F(Setters, StandbyCountOnAMobileNetwork) {
  // Reuses the current generation number so that the profile changes only the kind of network;
  // metered is what makes it count as mobile.
  const std::string doc =
      "{\"generation\":" + std::to_string(core::network_profile_get()) + ",\"metered\":true}";
  ASSERT_EQ(SetNetworkProfileJson(doc.c_str()), 0);
  test::StderrCapture log;
  // Returns the count in effect, 1 on a mobile network, while the requested 3 stays stored.
  EXPECT_EQ(SetMtprotoStandbyPerActiveSlot(3), 1);
  EXPECT_EQ(core::mtproto_standby_per_active_slot(), 3);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "SetMtprotoStandbyPerActiveSlot: requested=3 effective=1 is_mobile=true"});
}

TEST_F(Setters, SocketProtectCallback) {
  SetSocketProtectCallback([](int fd) { return fd == 7 ? 1 : 0; });
  EXPECT_TRUE(core::protect_socket(7));
  EXPECT_FALSE(core::protect_socket(8));
  // Without a callback there is nothing to ask, so protect_socket succeeds for descriptor 8, which
  // the callback had just refused.
  SetSocketProtectCallback(nullptr);
  EXPECT_FALSE(core::has_socket_protect_callback());
  EXPECT_TRUE(core::protect_socket(8));
}

TEST_F(Setters, ResetsAndWakeupReachTheEngine) {
  const auto before = snapshot_generations();
  // The circuit is opened for 30 seconds, so it can't simply run out before the check at the end.
  cf::open_recovery_circuit("circuit.example", std::chrono::seconds(30), "test", before.network,
                            ws::EstablishmentStage::Wss);
  test::StderrCapture log;
  ResetNetworkSocketsExternal();
  ResetNetworkSocketsEmergency();
  // Each of the two resets adds one to the routing generation. Neither may log, since the list
  // below holds only the line from the wakeup.
  EXPECT_EQ(snapshot_generations().routing, before.routing + 2);
  OnScreenWakeup();
  EXPECT_EQ(cf::cf_hold_tables().circuits.size(), 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"OnScreenWakeup: triggering predictive wake and preserving "
                                                  "endpoint rate-limit quarantine"});
}

}  // namespace
}  // namespace zelpor::engine

namespace zelpor::engine {
namespace {

TEST(HandedOutTexts, NulBytesGiveTheEmptyTextOrTheCallersFallback) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length, so a NUL byte inside the text reaches the function; a plain
  // literal would end there. "a\0b" must give the empty text and not the cut-off "a", because a
  // shortened text could pass for a complete one.
  const struct {
    std::string_view text;
    std::string_view instead;
    std::string_view expected;
  } cases[] = {
      {"plain", {}, "plain"},           {"", {}, ""}, {"a\0b"sv, {}, ""}, {"\0"sv, "{}", "{}"},
      {"{\"k\":1}", "{}", "{\"k\":1}"},
  };
  for (const auto& c : cases) {
    char* out = hand_out_text(c.text, c.instead);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string_view(out), c.expected);
    FreeEngineString(out);
  }
  EXPECT_EQ(text_argument(nullptr), "");
  // 0xC3 opens a two-byte UTF-8 character that never ends, so it is replaced by U+FFFD, the bytes
  // EF BF BD.
  EXPECT_EQ(text_argument("x\xC3"), "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zelpor::engine
