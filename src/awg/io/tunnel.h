// The running tunnel: the one registered session (`active_awg_session`),
// and the tunnel generation that every step which must end the running
// tunnel moves (a new profile, the WARP preset, a tunnel or network reset).
// A dial copies the profile and the generation together; its session is
// registered only while the generation is still the one it copied, so a
// profile change during a dial is never lost.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "awg/io/flows.h"

namespace zelpor::awg {

class AwgPeerSession;

uint64_t tunnel_generation() noexcept;
// Moves the generation on. Profile writers call it while they hold the
// profile's write lock, so that a reader of the profile sees the profile
// and its generation together.
void advance_tunnel_generation() noexcept;

// The registered session, or null.
std::shared_ptr<AwgPeerSession> active_awg_session();

// Registers the session in place of the previous one, which is cancelled;
// false (and the session cancelled) when the tunnel generation has moved
// since its dial copied the profile.
bool install_awg_session(const std::shared_ptr<AwgPeerSession>& session);

// What every profile writer ends with: the running tunnel dropped
// (AwgState::drop_tunnel) and the circuit breaker closed, so that the next
// flow dials the new profile at once instead of failing fast on the old
// one's failures.
void drop_tunnel_for_new_profile();

// Wakes the registered session's timer (a new battery level, a screen
// wake-up, a new keepalive interval).
void wake_active_session();

// True while the session may take a new flow: not cancelled, dialled under
// the current tunnel generation and to the profile's endpoint, its keypair
// neither expired nor exhausted, and not silent: a session that sent within
// the last 14 s and has heard nothing for 21 s or more since before that
// send fails the check (with a warning line). `now_unix` is the wall clock
// in whole seconds, by default the session's (AwgPeerSession::unix_now); a
// keypair's age is by the session's clock.
bool check_liveness(const AwgPeerSession& session, uint64_t now_unix);
bool check_liveness(const AwgPeerSession& session);

// Under the registry's read lock: a flow for `target` on the registered
// session, when there is one and it passes check_liveness.
std::optional<AwgFlow> reuse_active_session(const std::string& target);

}  // namespace zelpor::awg
