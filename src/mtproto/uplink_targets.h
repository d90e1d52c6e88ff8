// The two forms of uplink target the MTProto front end dials (an anycast
// proxy-domain host and the user's Worker), the test of the upgrade answers
// after which a relay host cools down, and the waits that race one
// operation against a shutdown signal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloudflare/dial.h"
#include "net/budget.h"
#include "runtime/cancel.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "ws/connection_error.h"

namespace zelpor::mtproto {

// A relay host and the path of its upgrade request, handed as they are to
// the Cloudflare dial.
struct UplinkTarget {
  std::string host;
  std::string path;
};

inline constexpr std::string_view ANYCAST_PATH = "/apiws";

// The built-in address the Worker is asked to reach for a (remapped) DC;
// any DC without one of its own uses DC 2's.
std::string_view worker_dc_address(int dc) noexcept;
// "/apiws?dst=...&dc=...&media=...&sid=<16 hex>" for a Worker dial.
std::string worker_path(int remapped_dc, bool media, uint64_t session_id);
// A fresh random session id for every Worker dial.
uint64_t random_session_id();

// Time-out of a Worker dial (the session's own and the standby fills): the
// profile's keep-alive clamped to 3.5..5.0 s (3.2..4.2 s on a mobile network).
double worker_dial_timeout_secs();

// "kws{dc}.{domain}" on "/apiws": the media flag is part of neither.
UplinkTarget anycast_target(int remapped_dc, std::string_view domain);
// The trimmed Worker host on the Worker path with a fresh session id.
UplinkTarget worker_target(std::string_view worker_host, int remapped_dc, bool media);

// True only for a rejected upgrade answered with 429, 500, 502, 503, 504 or
// 520..524.
bool is_retryable_status(const ws::ConnectionError& error) noexcept;

// One budgeted Cloudflare dial of `host` on `path`, raced against the
// shutdown signal: nullopt when the signal fires first (the dial is
// dropped), else the dial's outcome (the open tunnel with the address it
// went through, or the error).
rt::Task<std::optional<cf::CfDialOutcome>> dial_or_shutdown(rt::CancellationToken shutdown, std::string host,
                                                           std::string path, double timeout_secs,
                                                           net::DialFlowClass cls);

enum class TickOutcome { Tick, Shutdown };
// The timer's next tick, or Shutdown when the signal fires first.
rt::Task<TickOutcome> tick_or_shutdown(rt::CancellationToken shutdown, rt::Interval& timer);

}  // namespace zelpor::mtproto
