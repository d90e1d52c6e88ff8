/*
 * Turns network profile measurements into time-outs, connection limits and parallelism. The *_for
 * functions compute from the profile they are given, mostly through a small set of link values
 * extracted first; the functions at the end apply them to a snapshot of the installed profile.
 * Each calculation uses a single snapshot, so its inputs belong together. The `mobile` argument
 * comes from the caller and is separate from the profile's own cellular and metered flags.
 */
#include "core/tuning.h"

#include <algorithm>

namespace zelpor::core {

namespace {

// The profile values the tuning reads. rtt below 1 means no RTT sample.
struct LinkInputs {
  int64_t rtt;
  uint64_t jitter;
  uint64_t kbps;
  bool mobile_network;
};

LinkInputs link_inputs(const NetworkProfile& p) {
  const TransportSli& sli = p.transport_sli;
  // A measured rate is preferred and converted from bits to kilobits per second; the profile's
  // estimate is used only when the measurement is 0.
  const uint64_t kbps = sli.downstream_bps != 0 ? sli.downstream_bps / 1000 : p.estimated_down_kbps;
  return {sli.smoothed_rtt_ms, sli.jitter_ms, kbps, p.cellular || p.metered};
}

// a*rtt + b*jitter + base in 128 bits (no overflow for any 64-bit input),
// then clamped to [low, high].
int64_t weighted_clamped(uint64_t rtt, unsigned a, uint64_t jitter, unsigned b, unsigned base, int64_t low,
                         int64_t high) {
  const unsigned __int128 sum =
      static_cast<unsigned __int128>(rtt) * a + static_cast<unsigned __int128>(jitter) * b + base;
  // Compared while still 128 bits wide, because a larger sum would not survive the cast to int64_t
  // below.
  if (sum >= static_cast<unsigned __int128>(high)) return high;
  return std::max(static_cast<int64_t>(sum), low);
}

}  // namespace

std::chrono::milliseconds connect_timeout_for(const NetworkProfile& profile, bool mobile) {
  const LinkInputs in = link_inputs(profile);
  if (in.rtt < 1) return std::chrono::milliseconds(mobile ? 4000 : 2500);
  const auto rtt = static_cast<uint64_t>(in.rtt);
  // With an RTT of 200 and jitter of 50, the mobile sum is 800 + 150 + 1500 = 2450, raised to the
  // minimum of 2500; the other branch gives 600 + 100 + 1000 = 1700.
  const int64_t ms = mobile ? weighted_clamped(rtt, 4, in.jitter, 3, 1500, 2500, 9000)
                            : weighted_clamped(rtt, 3, in.jitter, 2, 1000, 1500, 5000);
  return std::chrono::milliseconds(ms);
}

double keepalive_secs_for(const NetworkProfile& profile) {
  const LinkInputs in = link_inputs(profile);
  double secs;
  if (in.rtt <= 0) {
    secs = (profile.metered || profile.cellular) ? 10.0 : 8.0;
  } else {
    // Computed in milliseconds as doubles, then divided into seconds. An RTT of 200 and jitter of
    // 50 give 3.9, which the clamp below raises to 4.0.
    secs = (2.0 * static_cast<double>(in.jitter) + 4.0 * static_cast<double>(in.rtt) + 3000.0) / 1000.0;
  }
  return std::clamp(secs, 4.0, 14.0);
}

EstablishmentBudget establishment_budget_for(const NetworkProfile& profile, bool mobile) {
  const LinkInputs in = link_inputs(profile);
  const int64_t rtt = in.rtt;
  const uint64_t kbps = in.kbps;
  // Tested before any speed tier, so congestion or power saving outweighs a high bandwidth. A
  // missing RTT sample does not by itself make the link poor.
  const bool poor = rtt > 600 || in.jitter > 300 || profile.congested || profile.power_save_mode;
  if (mobile) {
    if (poor) return {4, 4};
    if (rtt <= 0) return {8, 6};
    if (rtt < 100 && kbps > 20000) return {(rtt < 60 && kbps > 50000) ? 16u : 12u, 6};
    return {(rtt < 250 && kbps > 5000) ? 10u : 8u, 6};
  }
  if (poor) return {6, 6};
  if (rtt <= 0 && kbps > 100000) return {20, 8};
  if (rtt <= 0 && kbps > 40000) return {16, 8};
  if (rtt <= 0) return {10, 6};
  // From here on an RTT sample exists, and the tiers run from fast to slow with the first match
  // winning. At 30000 kbps, an RTT of 60 reaches {16, 8} through the second line, while 200 falls
  // to {10, 6}.
  if (kbps > 100000 || (rtt < 40 && kbps > 50000)) return {20, 8};
  if (kbps > 40000 || (rtt < 80 && kbps > 25000)) return {16, 8};
  if (rtt <= 149) return {12, 8};
  return {10, 6};
}

uint32_t connect_parallelism_for(const NetworkProfile& profile) {
  const LinkInputs in = link_inputs(profile);
  if (in.mobile_network) {
    if (in.jitter > 250 || in.rtt > 500 || profile.power_save_mode || profile.congested) return 4;
    // The lower bound keeps a missing RTT sample from passing as a very fast link; it gets the
    // middle value 6 instead.
    if (in.rtt >= 1 && in.rtt <= 99) return 8;
    return 6;
  }
  if (profile.congested) return 6;
  if (in.rtt >= 1 && in.rtt <= 49) return 12;
  return 8;
}

uint64_t idle_timeout_secs_for(const NetworkProfile& profile) {
  const bool mobile_network = profile.cellular || profile.metered;
  // The shorter limit needs all three conditions: screen on, no power saving, and a cellular or
  // metered network.
  return (profile.screen_on && !profile.power_save_mode && mobile_network) ? 900 : 1800;
}

std::chrono::milliseconds profile_connect_timeout(bool mobile) {
  return connect_timeout_for(network_profile_snapshot(), mobile);
}
double profile_keepalive_secs() { return keepalive_secs_for(network_profile_snapshot()); }
EstablishmentBudget global_establishment_budget(bool mobile) {
  return establishment_budget_for(network_profile_snapshot(), mobile);
}
uint32_t profile_connect_parallelism() { return connect_parallelism_for(network_profile_snapshot()); }
uint64_t profile_idle_timeout_secs() { return idle_timeout_secs_for(network_profile_snapshot()); }

}  // namespace zelpor::core
