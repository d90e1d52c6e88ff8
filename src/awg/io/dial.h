// The handshake dial: one attempt to open a tunnel to one peer endpoint.
// It copies the profile, resolves the endpoint, opens a connected UDP
// socket, sends the junk and I1 datagrams and an initiation, retransmits on
// a growing schedule (250 ms, then x1.5 plus up to 99 ms, four sends in
// all; each a new handshake, and every one stays pending until the dial
// ends, so a slow peer's answer to any of them is taken), answers a cookie
// challenge, and starts the peer session on the keypair the peer kept: a
// peer keeps only the handshake it took last, so once an earlier
// initiation is answered the dial sends no more and waits for the newest
// one's answer (up to its send time plus the round trip just measured and
// a margin), then starts on the latest initiation answered. When that
// answer would come after the caller has given up, the dial starts on the
// latest answered initiation in time, and the newest waits as the session's
// rekey. Every failure is one text that names the profile, the stage and
// the endpoint; the dial logs only its progress.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "awg/io/session.h"
#include "awg/profile/profile.h"
#include "runtime/cancel.h"
#include "runtime/result.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace zelpor::awg {

using DialResult = rt::Result<std::shared_ptr<AwgPeerSession>, std::string>;

// Dials from a copy of `awg_config` taken now (with the tunnel generation
// it belongs to), `endpoint_override` in place of its endpoint when given.
// `timeout_ms` runs from the first initiation until a response is
// accepted (the wait for the newest initiation's answer that may follow
// runs past it). Once `cancel` has fired the dial opens no socket and
// sends no retransmission: it ends with the `handshake_cancelled` text
// there, or at its wait for the answer. With
// `caller_deadline`, the instant the caller gives up, a session that can be
// had by then is not lost waiting for a later answer. The dial itself keeps
// the steady clock; the session it starts keeps its timers by
// `session_clock`.
rt::Task<DialResult> dial_peer(rt::CancellationToken cancel, std::optional<std::string> endpoint_override,
                               uint64_t timeout_ms, rt::LimitClock session_clock = {},
                               std::optional<rt::Clock::time_point> caller_deadline = std::nullopt);

// The dial itself, on a profile copy of tunnel generation `revision`.
rt::Task<DialResult> perform_handshake(AwgConfig config, uint64_t revision, rt::CancellationToken cancel,
                                       std::optional<std::string> endpoint_override, uint64_t timeout_ms,
                                       rt::LimitClock session_clock = {},
                                       std::optional<rt::Clock::time_point> caller_deadline = std::nullopt);

}  // namespace zelpor::awg
