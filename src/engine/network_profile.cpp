/*
 * Funnels parsed text, a bare generation number and a cellular switch into one install under the
 * engine's write lock. The lock covers the profile and its followers, so a reader under that lock
 * does not see a new generation with an old dial budget.
 */
#include "engine/network_profile.h"

#include "cloudflare/balancer.h"
#include "core/generations.h"
#include "engine/engine_state.h"
#include "net/budget.h"
#include "net/route_scores.h"

namespace zelpor::engine {
namespace {

// Under the engine lock, one subsystem lock at a time.
void follow_network_generation(uint64_t generation) {
  net::dial_budget()->set_generation(generation);
  cf::domain_balancer().write(
      [&](cf::DomainBalancer& balancer) { balancer.set_network_generation(generation); });
  net::keep_route_scores_of(generation);
}

}  // namespace

core::NetworkProfile apply_network_profile(core::NetworkProfile profile) {
  profile = core::normalize_network_profile(std::move(profile));
  bool new_network = false;
  core::NetworkProfile in_force =
      core::engine_generations().with_write_lock([&](core::GenerationSnapshot& generations) {
        // The outcome is used from here on, not the request: the followers get the generation in
        // force, which may differ from the one asked for.
        core::ProfileInstall installed = core::install_network_profile(generations, std::move(profile));
        // Carried out of the lambda because the dial is ended only after the lock is released.
        new_network = installed.generation_changed;
        if (new_network) follow_network_generation(installed.in_force.generation);
        return std::move(installed.in_force);
      });
  // An AmneziaWG dial under way was started for the old network.
  if (new_network) (void)attached_engine_state().awg.end_dial_task();
  return in_force;
}

rt::Result<core::NetworkProfile, std::string> parse_network_profile(std::string_view json_text) {
  auto read = core::read_network_profile(json_text);
  // A read error returns before anything is installed.
  if (!read.ok()) return rt::err(std::move(read).error());
  return apply_network_profile(std::move(read).value());
}

void apply_profile_generation(uint64_t generation) {
  (void)apply_network_profile(core::profile_with_generation(generation));
}

void apply_profile_cellular(bool cellular) {
  (void)apply_network_profile(core::profile_with_cellular(cellular));
}

}  // namespace zelpor::engine
