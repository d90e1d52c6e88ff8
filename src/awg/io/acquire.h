// The tunnel acquisition: gives one SOCKS5 UDP flow a handle on the
// established tunnel. It reuses the registered session while that passes
// its liveness check; otherwise it dials a new one, one dial at a time in
// the whole process, first to the profile's endpoint and then to the
// fallback endpoints in list order under an overall deadline of 10 s, with
// the circuit breaker in front. A fallback that answers becomes the
// profile's endpoint.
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
// The caller may drop the call at any wait; dropping it releases the dial
// lock and abandons a dial under way; it records a failure in the breaker
// only when the primary dial had already failed.
// `cancel` is observed by the dials while they wait for an answer and
// between fallbacks. A session dialled here keeps its timers by
// `session_clock`; a reused one keeps its own.
rt::Task<std::optional<AwgFlow>> awg_acquire_tunnel(std::string target, rt::CancellationToken cancel,
                                                    rt::LimitClock session_clock = {});

}  // namespace zelpor::awg
