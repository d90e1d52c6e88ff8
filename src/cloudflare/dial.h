// The one way to open a WebSocket tunnel to a Cloudflare relay host: a slot
// of the engine's dial budget held from before resolution to the end of the
// establishment, the engine generations checked at both ends, and the race
// over the host's addresses with the last winner first.
#pragma once

#include <optional>
#include <string>

#include "core/generations.h"
#include "net/budget.h"
#include "runtime/cancel.h"
#include "runtime/result.h"
#include "runtime/task.h"
#include "ws/connection_error.h"
#include "ws/ws_stream.h"

namespace zelpor::cf {

inline constexpr double kDefaultDialTimeoutSecs = 5.0;

// An open tunnel and the winning IP address as text (no port).
struct CfDialed {
  ws::WsStreamPtr stream;
  std::string ip;
};
// A failed dial and the IP address (no port) the reported failure came
// from; empty when it came from no address.
struct CfDialFailure : ws::ConnectionError {
  CfDialFailure(ws::ConnectionError error, std::string via = {})
      : ws::ConnectionError(std::move(error)), ip(std::move(via)) {}
  std::string ip;
};
using CfDialOutcome = rt::Result<CfDialed, CfDialFailure>;

// Canceled: the engine generations changed during the dial. No budget slot
// is held once it returns; dropping it gives back whatever it held.
rt::Task<CfDialOutcome> dial_cf_budgeted(std::string host, std::string path, double timeout_secs,
                                         std::optional<rt::CancellationToken> cancel, net::DialFlowClass cls);

// Resolution, sticky winner first, the candidate race; called inside the
// budget permit.
rt::Task<CfDialOutcome> cf_happy_eyeballs_dial(std::string host, std::string path, double timeout_secs,
                                               core::GenerationSnapshot snapshot);

}  // namespace zelpor::cf
