// An uplink as an MTProto session receives it, from the standby pool or
// from a dial.
#pragma once

#include <string>

#include "ws/ws_stream.h"

namespace zelpor::mtproto {

// An uplink handed out ready to use, with the name it is reported under.
struct ReadyUplink {
  ws::WsStreamPtr stream;
  std::string label;
};

}  // namespace zelpor::mtproto
