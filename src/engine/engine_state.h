// The one owner of the engine's state. Each layer declares its part as a
// plain struct in its own folder and reads it through its attach point
// (core/attached_part.h); the owner holds the parts, and the wiring step
// makes the first owner and attaches its parts when the engine is loaded.
//
// One engine per process, as the embedding interface has it: the values
// stay engine-wide. What stays outside the owner on purpose, because it
// holds no value a fresh engine must set back, or must outlive any one
// engine's values: the runtime with its loops and threads (core/runtime.h)
// and the game's scoring threads; the panic hook and the log switches;
// OpenSSL's ex_data indices and the TLS contexts built from the fixed
// browser profiles; the slots of the running session and VPN task (a fresh
// engine stops both first); the connect limiter, which counts connects in
// flight; the VPN waiters' notifier; the INI reader's camouflage counter.
//
// What a lifecycle step of the engine (a start, a stop, a network reset)
// clears, it clears by the resets its parts offer, each defined beside its
// part: core::CoreState (the last errors, the DC host map, the last good
// upstream host, the TLS host statistics, the session counters),
// net::LearnedState (the route state, the node telemetry, the resolver's
// cache), cf::LearnedState (the domain balancer, the recovery circuits,
// the host memory) and awg::AwgState (the circuit breaker, the running
// tunnel). A step reaches them through attached_engine_state().
#pragma once

#include <string_view>

#include "awg/io/awg_state.h"
#include "cloudflare/learned_state.h"
#include "core/core_state.h"
#include "net/learned_state.h"
#include "snake/state.h"
#include "socks5/warm_pool.h"

namespace zelpor::engine {

struct EngineState {
  static constexpr std::string_view kPartName = "engine state";

  core::CoreState core;
  // What the engine learns: of the network, and of the Cloudflare hosts.
  net::LearnedState learned_net;
  cf::LearnedState learned_cf;
  awg::AwgState awg;
  snake::SnakeState game;
  socks5::WarmPoolRegistry socks5_warm_pools;

  // Makes this owner's parts the ones every layer reads, and this owner the
  // one attached_engine_state() returns.
  void attach() noexcept;

  // What a routing reset forgets of the routes: the domain balancer back
  // to its first state, then every node's telemetry.
  void forget_learned_routes();
};

// The wiring step: makes the first owner and attaches it.
void make_engine_state() noexcept;

// The attached owner, for the engine's lifecycle steps. Takes no lock.
EngineState& attached_engine_state() noexcept;

// For tests: stops the session, the VPN task and the AmneziaWG tunnel, then
// makes a new owner and attaches it, so that every value of the engine is
// back to the value it had at load. The owner it replaces is kept, not
// destroyed: a task that outlived the stop may still hold a reference into
// it.
void make_fresh_engine();

}  // namespace zelpor::engine
