// Time-outs and limits derived from the installed network profile. Every
// call reads a fresh profile snapshot, so the values follow each newly
// installed profile at once; nothing is cached.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/network_profile.h"

namespace zelpor::core {

struct EstablishmentBudget {
  uint64_t max_establishment;
  uint64_t max_background;
  friend bool operator==(const EstablishmentBudget&, const EstablishmentBudget&) = default;
};

// Time-out of one Cloudflare dial (callers pass is_mobile()).
std::chrono::milliseconds profile_connect_timeout(bool mobile);
// Base time-out in seconds, 4.0..14.0; callers clamp it to their own bounds.
double profile_keepalive_secs();
// Engine-wide establishment limits (callers pass is_mobile()).
EstablishmentBudget global_establishment_budget(bool mobile);
// Parallelism of one candidate race: 4, 6, 8 or 12.
uint32_t profile_connect_parallelism();
// Idle limit of a relay in seconds: 900 or 1800.
uint64_t profile_idle_timeout_secs();

// The same values for a given profile (the functions above apply them to
// the installed one).
std::chrono::milliseconds connect_timeout_for(const NetworkProfile& profile, bool mobile);
double keepalive_secs_for(const NetworkProfile& profile);
EstablishmentBudget establishment_budget_for(const NetworkProfile& profile, bool mobile);
uint32_t connect_parallelism_for(const NetworkProfile& profile);
uint64_t idle_timeout_secs_for(const NetworkProfile& profile);

}  // namespace zelpor::core
