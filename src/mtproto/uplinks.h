// The uplinks of MTProto sessions: the form in which the standby pool and
// the session's own dials hand one over, and the session's Worker target.
#pragma once

#include <string>
#include <string_view>

#include "cloudflare/uplink_targets.h"
#include "ws/ws_stream.h"

namespace zelpor::mtproto {

// An uplink handed out ready to use, with the name it is reported under.
struct ReadyUplink {
  ws::WsStreamPtr stream;
  std::string label;
};

// The trimmed Worker host on the Worker path for a (remapped) DC, with the
// DC's Worker address and a fresh session id.
cf::UplinkTarget worker_target(std::string_view worker_host, int remapped_dc, bool media);

// Time-out of a Worker dial (the session's own and the standby fills): the
// profile's keep-alive clamped to 3.5..5.0 s (3.2..4.2 s on a mobile network).
// The SOCKS5 front end has bounds of its own, a little lower
// (socks5::worker_dial_timeout_secs): it retries a failed Worker dial once,
// while an MTProto session's one Worker dial is its only try.
double worker_dial_timeout_secs();

}  // namespace zelpor::mtproto
