// The standby pool as an MTProto session sees it: the hooks through which
// it records demand, takes a parked uplink and tops the pool up behind a
// proxy-domain race.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "mtproto/dc_target.h"
#include "runtime/cancel.h"
#include "runtime/task.h"
#include "ws/ws_stream.h"

namespace zelpor::mtproto {

// An uplink handed out ready to use, with the name it is reported under.
struct ReadyUplink {
  ws::WsStreamPtr stream;
  std::string label;
};

// Unset members stand for a pool that never has a socket.
struct UplinkSources {
  std::function<void(const DcTarget&)> record_demand;
  std::function<std::optional<ReadyUplink>(const DcTarget&)> take_pooled_socket;
  std::function<void(const DcTarget&)> top_up_after_race;
  // Told by the relay on its first non-empty uplink message.
  std::function<void(const DcTarget&)> bump_ws_demand;
};

}  // namespace zelpor::mtproto
