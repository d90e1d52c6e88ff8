// The proxy-domain race as an MTProto session sees it: the hook through
// which it races the proxy domains for a fresh uplink.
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

// An unset member stands for a race that never yields an uplink.
struct UplinkSources {
  std::function<rt::Task<std::optional<ReadyUplink>>(const DcTarget&, rt::CancellationToken)> race_dc_endpoints;
};

}  // namespace zelpor::mtproto
