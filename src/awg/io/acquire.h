// The tunnel acquisition: gives one SOCKS5 UDP flow a handle on the
// established tunnel. It reuses the registered session while that passes
// its liveness check; otherwise it dials a new one, one dial at a time in
// the whole process, first to the profile's endpoint and then to the
// fallback endpoints in list order under an overall deadline of 10 s, with
// the circuit breaker in front. A fallback that answers becomes the
// profile's endpoint. The dial (the primary endpoint, then the failover)
// runs to its end even when its caller gives up first, so that the next
// caller finds what it found.
#pragma once

#include <optional>
#include <string>

#include "awg/io/flows.h"
#include "runtime/cancel.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace zelpor::awg {

// A flow for `target` (the caller's text for it, kept in the flow and
// named in the failure line), or nothing: every failure is logged here.
// The caller may drop the call at any wait; that is never the peer's
// failure. Dropped while it waits for the dial lock, nothing is left
// behind. Dropped while it dials, the dial goes on in its own task, holding
// the dial lock: it registers the session it gets, records a failure only
// when the primary and every fallback failed, and ends early with the
// tunnel generation (a new profile, a tunnel reset), a new network or a
// stop. A caller whose `cancel` has fired by the time it holds the dial
// lock starts no dial, nor one that began under a network that has changed
// since; should either come before the dial is kept where a stop or a new
// network ends it, the dial is ended at once. `caller_deadline` is when the
// caller gives up: it waits for the dial lock until then (2.5 s without
// one), and a session the primary dial can have by then is handed over
// rather than awaited past it. A session dialled here keeps its timers by
// `session_clock`; a reused one keeps its own.
rt::Task<std::optional<AwgFlow>> awg_acquire_tunnel(
    std::string target, rt::CancellationToken cancel, rt::LimitClock session_clock = {},
    std::optional<rt::Clock::time_point> caller_deadline = std::nullopt);

}  // namespace zelpor::awg
