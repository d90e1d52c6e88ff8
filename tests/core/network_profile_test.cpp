/*
 * Checks how a network profile document is read, normalised, installed and written back.
 * parse_network_profile does the first three steps and returns the profile in force, which the
 * tests compare with the stored snapshot and the generation counters. The installed profile is
 * shared by the whole process and an older generation is refused, so tests that need their own
 * document in force first take a number above network_profile_get().
 */
#include "core/network_profile.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/generations.h"
#include "engine/c_api.h"
#include "engine/network_profile.h"
#include "support/fresh_engine.h"

namespace zelpor::core {
namespace {

// The engine's own install: read, normalise, install under the engine lock,
// and re-key what the layers above keep per network generation.
using engine::apply_profile_cellular;
using engine::apply_profile_generation;
using engine::parse_network_profile;

namespace ip = boost::asio::ip;

// A profile document carrying a generation above everything installed so far.
std::string with_generation(uint64_t generation, std::string_view fields = {}) {
  // The doubled braces are literal ones for fmt. Extra fields are passed as ready JSON without the
  // outer braces, and the comma is added only if there are some.
  return fmt::format("{{\"generation\":{}{}{}}}", generation, fields.empty() ? "" : ",", fields);
}

// Installs the document as a side effect, and many callers want nothing else. A refused document
// is reported as a failure and gives a default profile, so the test can go on.
NetworkProfile install_ok(const std::string& doc) {
  auto result = parse_network_profile(doc);
  EXPECT_TRUE(result.ok()) << doc << " -> " << (result.ok() ? "" : result.error());
  return result.ok() ? result.value() : NetworkProfile{};
}

TEST(NetworkProfile, DefaultIsWrittenInDeclaredOrder) {
  EXPECT_EQ(write_network_profile(default_network_profile()), test::default_profile_json(1));
}

TEST(NetworkProfile, MalformedDocumentsAreRefusedAndChangeNothing) {
  // Taken before the loop, so that the comparison at the end covers the whole run of refused
  // documents at once.
  const std::string before = write_network_profile();
  const GenerationSnapshot generations = snapshot_generations();
  // Several groups are covered: broken or trailing JSON, repeated keys even where the key is
  // unknown, null or a wrong type for a known field, and numbers out of range. Whole-number fields
  // must also be written as integers, so 2.0 and 1e3 are refused. 18446744073709551616 is 2^64 and
  // 4294967296 is 2^32, each one past the largest value its field holds. The long array has 20
  // items where the profile has 19.
  const char* cases[] = {
      "",
      "   ",
      "5",
      "null",
      "true",
      "\"WIFI\"",
      "[1,2",
      "{} x",
      "{}{}",
      R"({"generation":2,"generation":3})",
      R"({"foo":1,"foo":2})",
      R"({"transport_sli":{"jitter_ms":1,"jitter_ms":2}})",
      R"({"generation":null})",
      R"({"transport":null})",
      R"({"transport_sli":null})",
      R"({"validated":1})",
      R"({"transport":5})",
      R"({"generation":"2"})",
      R"({"generation":1.5})",
      R"({"generation":2.0})",
      R"({"generation":1e3})",
      R"({"generation":-1})",
      R"({"generation":18446744073709551616})",
      R"({"estimated_down_kbps":4294967296})",
      R"({"schema_version":-3})",
      R"({"transport_sli":{"success_rate_percent":256}})",
      R"({"transport_sli":{"smoothed_rtt_ms":9223372036854775808}})",
      R"({"transport_sli":{"smoothed_rtt_ms":0.5}})",
      R"({"transport_sli":[0,-1,0,100,0,0,0,0]})",
      R"({"transport_sli":"fast"})",
      // One document split over two lines (the parentheses say so).
      ("[1,1,false,true,false,false,false,\"NONE\",false,false,0,0,true,false,\"ACTIVE\",{},0,"
       "\"IPV4_ONLY\",60,1]"),
  };
  for (const char* doc : cases) {
    auto result = parse_network_profile(doc);
    ASSERT_FALSE(result.ok()) << doc;
    EXPECT_EQ(result.error().rfind("invalid network profile: ", 0), 0u) << result.error();
    // The prefix alone is not enough: some reason has to follow it.
    EXPECT_GT(result.error().size(), std::string_view("invalid network profile: ").size()) << doc;
  }
  EXPECT_EQ(write_network_profile(), before);
  EXPECT_EQ(snapshot_generations(), generations);
}

TEST(NetworkProfile, DuplicateKeyIsNamedInTheError) {
  auto result = parse_network_profile(R"({"metered":true,"metered":false})");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "invalid network profile: duplicate key `metered`");
}

TEST(NetworkProfile, AcceptedFormsAndSkippedKeys) {
  // Unknown keys are skipped together with their values, even when such a value repeats a key
  // inside itself or is null. Arrays may be shorter than the list of fields, and -0 counts as
  // zero, whereas -1 is refused.
  const char* cases[] = {
      "{}",
      "{} \n\t ",
      " []",
      R"({"unknown":{"a":1,"a":[null,2.5]},"other":null})",
      R"({"transport_sli":{"extra":"x","jitter_ms":3}})",
      R"({"transport_sli":[5,40]})",
      R"({"generation":-0})",
  };
  for (const char* doc : cases) {
    auto result = parse_network_profile(doc);
    EXPECT_TRUE(result.ok()) << doc << " -> " << (result.ok() ? "" : result.error());
  }
}

TEST(NetworkProfile, ArrayFormFillsFieldsInDeclaredOrder) {
  const uint64_t g = network_profile_get() + 1;
  // The position alone decides which field a value goes to, so adding or moving a field in the
  // profile changes what such an array means.
  const NetworkProfile p = install_ok(
      fmt::format("[7,{},true,false,true,false,true,\"vpn\",false,false,10,20,true,false,\"ignored\","
                  "[1,250,3,99,4000,5,6],40,\"ipv6_first\",30]",
                  g));
  // Normalisation applies to the array form too: the schema version 7 becomes 1, vpn is put in
  // capitals, and the given power mode is replaced by ACTIVE because the screen is on and power
  // saving is off.
  EXPECT_EQ(p.schema_version, 1u);
  EXPECT_EQ(p.generation, g);
  EXPECT_TRUE(p.validated);
  EXPECT_FALSE(p.suspended);
  EXPECT_TRUE(p.metered);
  EXPECT_TRUE(p.congested);
  EXPECT_EQ(p.transport, "VPN");
  EXPECT_EQ(p.estimated_down_kbps, 10u);
  EXPECT_EQ(p.estimated_up_kbps, 20u);
  EXPECT_EQ(p.power_mode, "ACTIVE");
  EXPECT_EQ(p.transport_sli, (TransportSli{1, 250, 3, 99, 4000, 5, 6}));
  EXPECT_EQ(p.happy_eyeballs_delay_ms, 40u);
  EXPECT_EQ(p.ip_family_preference, "IPV6_FIRST");
  EXPECT_EQ(p.websocket_keep_alive_seconds, 30u);
  EXPECT_EQ(network_profile_snapshot(), p);
}

// The fields to put into a document and the values expected after normalisation. Whatever the
// document leaves out shows its default.
struct NormalisationCase {
  std::string fields;
  std::string transport;
  bool cellular;
  bool wifi;
  std::string power_mode;
  std::string ip_family;
  uint64_t keep_alive;
  uint8_t success_rate;
};

// The cellular flag wins over the wifi flag, and either one wins over the transport name. Names
// are trimmed and put in capitals; an unknown or empty one becomes OTHER, while a missing one
// stays NONE. The power mode is worked out from the two flags, with power saving ahead of a dark
// screen. The keep-alive is held between 15 and 60 seconds, so 0 gives 15 and 3600 gives 60, and a
// success rate of 250 is cut to 100.
TEST(NetworkProfile, Normalisation) {
  const NormalisationCase cases[] = {
      {R"("transport":"  wifi ")", "WIFI", false, true, "ACTIVE", "IPV4_ONLY", 60, 100},
      {R"("transport":"ETHERNET","cellular":true,"wifi":true)", "CELLULAR", true, false, "ACTIVE",
       "IPV4_ONLY", 60, 100},
      {R"("transport":"CELLULAR","wifi":true)", "WIFI", false, true, "ACTIVE", "IPV4_ONLY", 60, 100},
      {R"("transport":"cellular")", "CELLULAR", true, false, "ACTIVE", "IPV4_ONLY", 60, 100},
      {R"("transport":"bluetooth")", "OTHER", false, false, "ACTIVE", "IPV4_ONLY", 60, 100},
      {R"("transport":"")", "OTHER", false, false, "ACTIVE", "IPV4_ONLY", 60, 100},
      {R"("transport":"\u00a0vpn\u3000")", "VPN", false, false, "ACTIVE", "IPV4_ONLY", 60, 100},
      {R"("ip_family_preference":"ipv6_first")", "NONE", false, false, "ACTIVE", "IPV6_FIRST", 60, 100},
      {R"("ip_family_preference":"")", "NONE", false, false, "ACTIVE", "DUAL_STACK", 60, 100},
      {R"("ip_family_preference":" ipv4_only ")", "NONE", false, false, "ACTIVE", "IPV4_ONLY", 60, 100},
      {R"("power_mode":"POWER_SAVE","power_save_mode":false,"screen_on":false)", "NONE", false, false,
       "SCREEN_OFF", "IPV4_ONLY", 60, 100},
      {R"("power_save_mode":true,"screen_on":false)", "NONE", false, false, "POWER_SAVE", "IPV4_ONLY", 60,
       100},
      {R"("websocket_keep_alive_seconds":0)", "NONE", false, false, "ACTIVE", "IPV4_ONLY", 15, 100},
      {R"("websocket_keep_alive_seconds":3600)", "NONE", false, false, "ACTIVE", "IPV4_ONLY", 60, 100},
      {R"("transport_sli":{"success_rate_percent":250})", "NONE", false, false, "ACTIVE", "IPV4_ONLY", 60,
       100},
      {R"("transport_sli":{"success_rate_percent":0})", "NONE", false, false, "ACTIVE", "IPV4_ONLY", 60, 0},
  };
  for (const auto& c : cases) {
    // Each case takes a fresh generation, so its document is certain to be installed and not
    // refused as older.
    const uint64_t g = network_profile_get() + 1;
    const NetworkProfile p = install_ok(with_generation(g, c.fields));
    EXPECT_EQ(p.schema_version, 1u) << c.fields;
    EXPECT_EQ(p.transport, c.transport) << c.fields;
    EXPECT_EQ(p.cellular, c.cellular) << c.fields;
    EXPECT_EQ(p.wifi, c.wifi) << c.fields;
    EXPECT_EQ(p.power_mode, c.power_mode) << c.fields;
    EXPECT_EQ(p.ip_family_preference, c.ip_family) << c.fields;
    EXPECT_EQ(p.websocket_keep_alive_seconds, c.keep_alive) << c.fields;
    EXPECT_EQ(p.transport_sli.success_rate_percent, c.success_rate) << c.fields;
    // What the parser returned must also be what was installed.
    EXPECT_EQ(network_profile_snapshot(), p) << c.fields;
  }
}

TEST(NetworkProfile, GenerationZeroBecomesOne) {
  NetworkProfile p;
  // The lowest generation is 1, so 0 never stands for a real profile.
  p.generation = 0;
  EXPECT_EQ(normalize_network_profile(p).generation, 1u);
}

// The generations that the dial budget and the domain balancer work in,
// read through the embedding interface.
uint64_t json_generation(char* text, std::string_view key) {
  const std::string json(text);
  FreeEngineString(text);
  const std::string quoted = fmt::format("\"{}\":", key);
  const size_t at = json.find(quoted);
  return at == std::string::npos ? 0 : std::stoull(json.substr(at + quoted.size()));
}
uint64_t budget_generation() { return json_generation(GetDialBudgetJson(), "generation"); }
uint64_t balancer_generation() {
  return json_generation(GetDomainBalancerJson(), "current_network_generation");
}

TEST(NetworkProfile, InstallRulesMoveTheGenerations) {
  // A jump of 4 shows that the network generation takes the number from the document and does not
  // just count up by one.
  const uint64_t g = network_profile_get() + 4;
  install_ok(with_generation(g));
  GenerationSnapshot after_new = snapshot_generations();
  EXPECT_EQ(after_new.network, g);
  EXPECT_EQ(budget_generation(), g);
  EXPECT_EQ(balancer_generation(), g);

  // Only the link quality changes: replaced, no generation moves.
  install_ok(with_generation(g, R"("transport_sli":{"smoothed_rtt_ms":80})"));
  EXPECT_EQ(network_profile_snapshot().transport_sli.smoothed_rtt_ms, 80);
  EXPECT_EQ(snapshot_generations(), after_new);

  // Identical profile: nothing at all.
  install_ok(with_generation(g, R"("transport_sli":{"smoothed_rtt_ms":80})"));
  EXPECT_EQ(snapshot_generations(), after_new);

  // An older generation is refused; the profile in force is the installed one.
  auto older = parse_network_profile(with_generation(g - 1, R"("metered":true)"));
  // An outdated document is no error: the call succeeds and returns the installed profile, so a
  // caller must look at the generation to learn whether its own was taken.
  ASSERT_TRUE(older.ok());
  EXPECT_EQ(older.value().generation, g);
  EXPECT_FALSE(older.value().metered);
  EXPECT_EQ(snapshot_generations(), after_new);

  // The same generation with a significant change: routing moves only.
  install_ok(with_generation(g, R"("roaming":true)"));
  GenerationSnapshot after_roaming = snapshot_generations();
  EXPECT_EQ(after_roaming.network, g);
  // Roaming counts as a significant change, unlike the link quality above, so work tied to the old
  // routing becomes stale while the network generation stays at g.
  EXPECT_EQ(after_roaming.routing, after_new.routing + 1);
  EXPECT_EQ(after_roaming.configuration, after_new.configuration);
  EXPECT_EQ(budget_generation(), g);

  // Only the generation changes: network takes it, routing +1, re-keyed.
  install_ok(with_generation(g + 1, R"("roaming":true)"));
  EXPECT_EQ(snapshot_generations().network, g + 1);
  EXPECT_EQ(snapshot_generations().routing, after_roaming.routing + 1);
  // The dial budget and the balancer follow the network generation and not the routing one, so
  // they move here but stayed at g for the roaming change.
  EXPECT_EQ(budget_generation(), g + 1);
  EXPECT_EQ(balancer_generation(), g + 1);
}

TEST(NetworkProfile, GenerationAndCellularShortcutsKeepOtherFields) {
  const uint64_t g = network_profile_get() + 1;
  install_ok(with_generation(g, R"("roaming":true,"transport":"wifi")"));
  // Changes the generation of the installed profile in place, so roaming and the transport from
  // the line above must survive.
  apply_profile_generation(g + 2);
  NetworkProfile p = network_profile_snapshot();
  EXPECT_EQ(p.generation, g + 2);
  EXPECT_TRUE(p.roaming);
  EXPECT_EQ(read_network_generation(), g + 2);

  const GenerationSnapshot before = snapshot_generations();
  apply_profile_cellular(true);
  p = network_profile_snapshot();
  // Setting the flag also rewrites the transport name and clears wifi, so the three fields cannot
  // contradict each other.
  EXPECT_EQ(p.transport, "CELLULAR");
  EXPECT_TRUE(p.cellular);
  EXPECT_FALSE(p.wifi);
  EXPECT_TRUE(is_mobile());
  EXPECT_EQ(snapshot_generations().network, before.network);
  // A change of transport under the same network generation moves routing by one.
  EXPECT_EQ(snapshot_generations().routing, before.routing + 1);

  apply_profile_cellular(false);
  // Switching cellular off gives WIFI and not the NONE or OTHER of an unknown transport.
  EXPECT_EQ(network_profile_snapshot().transport, "WIFI");
  EXPECT_FALSE(is_mobile());

  apply_profile_generation(1);  // older: refused
  EXPECT_EQ(network_profile_get(), g + 2);
}

TEST(NetworkProfile, IsMobileFollowsMeteredOrCellular) {
  const uint64_t g = network_profile_get() + 1;
  // Metered alone is enough, even on Wi-Fi. The next document has the same generation and leaves
  // metered out, which sets it back to false, because a document replaces the whole profile and is
  // not merged into it.
  install_ok(with_generation(g, R"("transport":"WIFI","metered":true)"));
  EXPECT_TRUE(is_mobile());
  install_ok(with_generation(g, R"("transport":"WIFI")"));
  EXPECT_FALSE(is_mobile());
  install_ok(with_generation(g, R"("cellular":true)"));
  EXPECT_TRUE(is_mobile());
  install_ok(with_generation(g, R"("transport":"ETHERNET")"));
  EXPECT_FALSE(is_mobile());
}

TEST(NetworkProfile, WrittenBackAsInstalled) {
  const uint64_t g = network_profile_get() + 1;
  // The document is already in normalised form and in the declared field order, so it has to come
  // back byte for byte. It carries extreme values as well: the largest unsigned 32-bit and 64-bit
  // numbers and the smallest signed 64-bit one, which would show a loss on the way through a
  // narrower or floating type.
  const std::string doc = fmt::format(
      R"({{"schema_version":1,"generation":{})"
      R"(,"validated":true,"suspended":false,"metered":true,"roaming":false,"congested":true,)"
      R"("transport":"WIFI","cellular":false,"wifi":true,"estimated_down_kbps":4294967295,)"
      R"("estimated_up_kbps":3,"screen_on":false,"power_save_mode":false,"power_mode":"SCREEN_OFF",)"
      R"("transport_sli":{{"measured_at_ms":18446744073709551615,"smoothed_rtt_ms":-9223372036854775808,)"
      R"("jitter_ms":7,"success_rate_percent":100,"downstream_bps":1,"upstream_bps":2,)"
      R"("bufferbloat_ms":3}},"happy_eyeballs_delay_ms":250,"ip_family_preference":"DUAL_STACK",)"
      R"("websocket_keep_alive_seconds":15}})",
      g);
  install_ok(doc);
  EXPECT_EQ(write_network_profile(), doc);
}

// make_address throws on a malformed text, so a typing mistake in a table ends the test instead of
// passing unnoticed.
std::vector<ip::address> addresses(std::initializer_list<const char*> texts) {
  std::vector<ip::address> out;
  for (const char* t : texts) out.push_back(ip::make_address(t));
  return out;
}

TEST(NetworkProfile, AddressOrderFollowsFamilyPreference) {
  // The two families alternate, so the table can tell grouping by family from keeping the order.
  // Within a family the order given must survive, and DUAL_STACK leaves the list untouched.
  // IPV4_ONLY gives an empty list for IPv6 addresses alone and does not fall back to them.
  const auto mixed = addresses({"192.0.2.1", "2001:db8::1", "192.0.2.2", "2001:db8::2"});
  const uint64_t g = network_profile_get() + 1;
  struct Case {
    const char* preference;
    std::vector<ip::address> input;
    std::vector<ip::address> expected;
  } cases[] = {
      {"IPV4_ONLY", mixed, addresses({"192.0.2.1", "192.0.2.2"})},
      {"IPV4_ONLY", addresses({"2001:db8::1", "2001:db8::2"}), {}},
      {"IPV6_FIRST", mixed, addresses({"2001:db8::1", "2001:db8::2", "192.0.2.1", "192.0.2.2"})},
      {"DUAL_STACK", mixed, mixed},
      {"IPV6_FIRST", {}, {}},
  };
  for (const auto& c : cases) {
    // order_addresses_by_family takes no preference as an argument but reads the installed
    // profile, so the profile has to be installed before each call. The same generation g can be
    // used again because only an older one is refused.
    install_ok(with_generation(g, fmt::format(R"("ip_family_preference":"{}")", c.preference)));
    EXPECT_EQ(order_addresses_by_family(c.input), c.expected) << c.preference;
  }
}

}  // namespace
}  // namespace zelpor::core
