/*
 * Pins the connection tuning chosen for a network profile: connect timeout, keepalive,
 * establishment budget, parallelism and idle timeout. The table tests turn a Link into a
 * NetworkProfile and pass it straight to the functions, without touching the engine. The
 * InstalledTuning tests ask the same questions through the engine's current profile, first
 * untouched and then replaced by a JSON document, and expect values that agree with the tables.
 */
#include "core/tuning.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/c_api.h"
#include "support/fresh_engine.h"

namespace zelpor::core {
namespace {

// The inputs a table row may vary; a row names what differs from these defaults. Designated
// initializers must follow the declaration order, so moving a field here can stop rows from
// compiling. The default rtt of -1 means no sample, and the tables expect 0 to be treated alike.
struct Link {
  int64_t rtt = -1;
  uint64_t jitter = 0;
  uint64_t downstream_bps = 0;
  uint32_t estimated_down_kbps = 0;
  bool metered = false;
  bool cellular = false;
  bool congested = false;
  bool power_save = false;
  bool screen_on = true;
};

// Fields not assigned here keep the defaults of NetworkProfile, so a row depends on those too.
NetworkProfile profile_of(const Link& l) {
  NetworkProfile p;
  p.transport_sli.smoothed_rtt_ms = l.rtt;
  p.transport_sli.jitter_ms = l.jitter;
  p.transport_sli.downstream_bps = l.downstream_bps;
  p.estimated_down_kbps = l.estimated_down_kbps;
  p.metered = l.metered;
  p.cellular = l.cellular;
  p.congested = l.congested;
  p.power_save_mode = l.power_save;
  p.screen_on = l.screen_on;
  return p;
}

// Labels a failing row by its numbers. The flags are left out, so rows that differ just in flags
// are told apart by their expected value.
std::string describe(const Link& l) {
  return fmt::format("rtt={} jitter={} bps={} kbps={}", l.rtt, l.jitter, l.downstream_bps,
                     l.estimated_down_kbps);
}

constexpr int64_t kMaxRtt = INT64_MAX;
constexpr uint64_t kMaxJitter = UINT64_MAX;

// The expected values fit 3 * rtt + 2 * jitter + 1000 held to 1500..5000 on desktop, and 4 * rtt +
// 3 * jitter + 1500 held to 2500..9000 on mobile. For rtt 400 and jitter 100 that is 1200 + 200 +
// 1000 = 2400 and 1600 + 300 + 1500 = 3400. Without an rtt sample fixed values apply, 2500 and
// 4000.
TEST(Tuning, ConnectTimeout) {
  struct Case {
    Link link;
    int64_t desktop_ms;
    int64_t mobile_ms;
  } cases[] = {
      {{.rtt = -1}, 2500, 4000},
      {{.rtt = 0}, 2500, 4000},
      {{.rtt = 1000}, 4000, 5500},
      {{.rtt = 1500}, 5000, 7500},
      {{.rtt = 10}, 1500, 2500},
      {{.rtt = 200, .jitter = 50}, 1700, 2500},
      {{.rtt = 400, .jitter = 100}, 2400, 3400},
      {{.rtt = 3000}, 5000, 9000},
      // Large samples saturate instead of wrapping.
      {{.rtt = kMaxRtt}, 5000, 9000},
      {{.rtt = 1, .jitter = kMaxJitter}, 5000, 9000},
      {{.rtt = kMaxRtt, .jitter = kMaxJitter}, 5000, 9000},
  };
  for (const auto& c : cases) {
    const NetworkProfile p = profile_of(c.link);
    EXPECT_EQ(connect_timeout_for(p, false).count(), c.desktop_ms) << describe(c.link);
    EXPECT_EQ(connect_timeout_for(p, true).count(), c.mobile_ms) << describe(c.link);
  }
}

// With a sample the values fit 3 + 0.004 * rtt + 0.002 * jitter seconds, held to 4..14: rtt 500
// and jitter 100 give 3 + 2 + 0.2 = 5.2. Without one the result is 8, or 10 on a metered or
// cellular link.
TEST(Tuning, KeepaliveSeconds) {
  struct Case {
    Link link;
    double secs;
  } cases[] = {
      {{.rtt = -1}, 8.0},
      {{.rtt = 0}, 8.0},
      {{.rtt = 0, .metered = true}, 10.0},
      {{.rtt = -1, .cellular = true}, 10.0},
      {{.rtt = 3000}, 14.0},
      {{.rtt = 50, .jitter = 10}, 4.0},
      {{.rtt = 500, .jitter = 100}, 5.2},
      {{.rtt = 1000, .jitter = 250}, 7.5},
      {{.rtt = kMaxRtt, .jitter = kMaxJitter}, 14.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(keepalive_secs_for(profile_of(c.link)), c.secs) << describe(c.link);
  }
}

// Rows come in pairs around a threshold, such as rtt 600 and 601 or jitter 300 and 301, so a
// changed comparison operator shows up. A poor link wins over high bandwidth: the row with the
// largest rtt, jitter and bandwidth still gets {6, 6}. Without an rtt sample, a high bandwidth
// estimate raises the desktop budget but not the mobile one.
TEST(Tuning, EstablishmentBudget) {
  struct Case {
    Link link;
    bool mobile;
    EstablishmentBudget budget;
  } cases[] = {
      // Not mobile.
      {{.rtt = -1}, false, {10, 6}},
      {{.rtt = 0, .estimated_down_kbps = 100001}, false, {20, 8}},
      {{.rtt = 0, .estimated_down_kbps = 40001}, false, {16, 8}},
      {{.rtt = 0, .estimated_down_kbps = 40000}, false, {10, 6}},
      {{.rtt = 30, .downstream_bps = 60'000'000}, false, {20, 8}},
      {{.rtt = 45, .downstream_bps = 60'000'000}, false, {16, 8}},
      {{.rtt = 70, .downstream_bps = 30'000'000}, false, {16, 8}},
      {{.rtt = 149}, false, {12, 8}},
      {{.rtt = 150}, false, {10, 6}},
      {{.rtt = 600}, false, {10, 6}},
      {{.rtt = 601}, false, {6, 6}},
      {{.rtt = 100, .jitter = 300}, false, {12, 8}},
      {{.rtt = 100, .jitter = 301}, false, {6, 6}},
      {{.rtt = 100, .congested = true}, false, {6, 6}},
      {{.rtt = -1, .power_save = true}, false, {6, 6}},
      // downstream_bps 999 gives kbps 0; the estimate is not consulted.
      {{.rtt = 0, .downstream_bps = 999, .estimated_down_kbps = 200000}, false, {10, 6}},
      {{.rtt = kMaxRtt, .jitter = kMaxJitter, .downstream_bps = UINT64_MAX}, false, {6, 6}},
      // Mobile.
      {{.rtt = 601}, true, {4, 4}},
      {{.rtt = -1}, true, {8, 6}},
      {{.rtt = 0, .estimated_down_kbps = 900000}, true, {8, 6}},
      {{.rtt = 50, .downstream_bps = 60'000'000}, true, {16, 6}},
      {{.rtt = 60, .downstream_bps = 60'000'000}, true, {12, 6}},
      {{.rtt = 99, .estimated_down_kbps = 20001}, true, {12, 6}},
      {{.rtt = 100, .estimated_down_kbps = 20001}, true, {10, 6}},
      {{.rtt = 249, .estimated_down_kbps = 5001}, true, {10, 6}},
      {{.rtt = 250, .estimated_down_kbps = 5001}, true, {8, 6}},
      {{.rtt = 100, .estimated_down_kbps = 5000}, true, {8, 6}},
  };
  for (const auto& c : cases) {
    // Mobile is an argument of its own here and is not read from the profile's cellular flag, so
    // the message adds it.
    EXPECT_EQ(establishment_budget_for(profile_of(c.link), c.mobile), c.budget)
        << describe(c.link) << " mobile=" << c.mobile;
  }
}

// Metered and cellular links get 8 below an rtt of 100, 6 at 100 or without a sample, and 4 when
// the link is slow, jittery, congested or saving power. Other links get 12 below 50 and otherwise
// 8, or 6 when congested. A huge rtt alone does not lower them, as the last row shows.
TEST(Tuning, ConnectParallelism) {
  struct Case {
    Link link;
    uint32_t parallelism;
  } cases[] = {
      {{.rtt = 99, .metered = true}, 8},
      {{.rtt = 100, .metered = true}, 6},
      {{.rtt = 1, .cellular = true}, 8},
      {{.rtt = -1, .cellular = true}, 6},
      {{.rtt = 0, .cellular = true}, 6},
      {{.rtt = 501, .metered = true}, 4},
      {{.rtt = 50, .jitter = 251, .metered = true}, 4},
      {{.rtt = 50, .metered = true, .power_save = true}, 4},
      {{.rtt = 50, .metered = true, .congested = true}, 4},
      {{.rtt = kMaxRtt, .jitter = kMaxJitter, .cellular = true}, 4},
      {{.rtt = 49}, 12},
      {{.rtt = 1}, 12},
      {{.rtt = 50}, 8},
      {{.rtt = -1}, 8},
      {{.rtt = 0}, 8},
      {{.rtt = 10, .congested = true}, 6},
      {{.rtt = kMaxRtt}, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connect_parallelism_for(profile_of(c.link)), c.parallelism) << describe(c.link);
  }
}

// The short 900 seconds need a metered or cellular link with the screen on and power saving off;
// the other combinations listed get 1800.
TEST(Tuning, IdleTimeout) {
  struct Case {
    Link link;
    uint64_t secs;
  } cases[] = {
      {{.cellular = true}, 900},
      {{.metered = true}, 900},
      {{.cellular = true, .screen_on = false}, 1800},
      {{.cellular = true, .power_save = true}, 1800},
      {{}, 1800},
      {{.screen_on = false}, 1800},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idle_timeout_secs_for(profile_of(c.link)), c.secs);
  }
}

// The tuning of the engine's installed profile, on a fresh engine.
class InstalledTuning : public test::FreshEngine {};

// The command-line engine never installs a profile: the default applies.
TEST_F(InstalledTuning, CommandLineEngineValues) {
  EXPECT_FALSE(is_mobile());
  // These are the values the tables above expect for a link without an rtt sample.
  EXPECT_EQ(profile_connect_timeout(is_mobile()).count(), 2500);
  EXPECT_DOUBLE_EQ(profile_keepalive_secs(), 8.0);
  EXPECT_EQ(global_establishment_budget(is_mobile()), (EstablishmentBudget{10, 6}));
  EXPECT_EQ(profile_connect_parallelism(), 8u);
  EXPECT_EQ(profile_idle_timeout_secs(), 1800u);
}

TEST_F(InstalledTuning, FollowsTheInstalledProfile) {
  // The doubled braces are literal braces to fmt::format; the single pair takes the generation,
  // read from the engine instead of assumed.
  const std::string doc =
      fmt::format(R"({{"generation":{},"cellular":true,"transport_sli":{{"smoothed_rtt_ms":1000}}}})",
                  network_profile_get());
  ASSERT_EQ(SetNetworkProfileJson(doc.c_str()), 0);
  EXPECT_TRUE(is_mobile());
  EXPECT_EQ(profile_connect_timeout(is_mobile()).count(), 5500);
  // No jitter is given, so this is 3 + 0.004 * 1000 = 7.
  EXPECT_DOUBLE_EQ(profile_keepalive_secs(), 7.0);
  EXPECT_EQ(global_establishment_budget(is_mobile()), (EstablishmentBudget{4, 4}));
  // An rtt of 1000 is beyond the slow-link thresholds, which gives the lowest budget above and the
  // lowest parallelism here.
  EXPECT_EQ(profile_connect_parallelism(), 4u);
  // The document does not mention the screen, and 900 is the value for a cellular link with the
  // screen on.
  EXPECT_EQ(profile_idle_timeout_secs(), 900u);
}

}  // namespace
}  // namespace zelpor::core
