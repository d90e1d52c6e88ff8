#include "engine/engine_state.h"

#include <memory>
#include <mutex>
#include <vector>

#include "core/attached_part.h"
#include "engine/c_api.h"
#include "engine/session_api.h"

namespace zelpor::engine {
namespace {

// Every owner made in this process, the attached one last. None is ever
// destroyed (see make_fresh_engine), and none at process exit, when a
// detached task may still be running.
struct Owners {
  std::mutex mutex;
  std::vector<std::unique_ptr<EngineState>> all;
};

Owners& owners() {
  static auto* const made = new Owners;
  return *made;
}

void attach_new_owner() {
  auto& made = owners();
  std::lock_guard lock(made.mutex);
  made.all.push_back(std::make_unique<EngineState>());
  made.all.back()->attach();
}

}  // namespace

void EngineState::attach() noexcept {
  core::attach_point<core::CoreState>().attach(core);
  net::attach_learned_state(learned_net);
  cf::attach_learned_state(learned_cf);
  awg::attach_awg_state(awg);
  snake::attach_snake_state(game);
  socks5::attach_warm_pool_registry(socks5_warm_pools);
  core::attach_point<EngineState>().attach(*this);
}

void EngineState::forget_learned_routes() {
  learned_cf.reset_balancer();
  learned_net.reset_node_telemetry();
}

void make_engine_state() noexcept { attach_new_owner(); }

EngineState& attached_engine_state() noexcept { return core::attach_point<EngineState>().get(); }

void make_fresh_engine() {
  StopProxy();
  StopVpn();
  ResetAwgTunnel();
  attach_new_owner();
}

}  // namespace zelpor::engine
