// One Telegram client connection on the local MTProto port, from the
// accepted socket to the end of its relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "cloudflare/dial.h"
#include "frontend/dc_target.h"
#include "net/budget.h"
#include "mtproto/ws_pool.h"
#include "mtproto/uplinks.h"
#include "runtime/cancel.h"
#include "runtime/result.h"
#include "runtime/spawn.h"
#include "runtime/task.h"
#include "ws/connection_error.h"
#include "ws/ws_stream.h"

namespace zelpor::mtproto {

// Limit of every opening read and of the FakeTLS handshake.
inline constexpr std::chrono::seconds kOpeningReadLimit{10};
// The answer to a plain HTTP probe, byte for byte.
inline constexpr std::string_view kHttpNotFoundAnswer = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
// How long the rest of an answered HTTP request is read away before the
// connection is closed.
inline constexpr std::chrono::seconds kHttpAnswerLinger{2};

// The task body the listener spawns for each accepted client into its set
// of sessions. It reads the client's opening on the loop it was started on,
// then chooses the uplink and relays on the loop of the standby tunnel it
// takes or, without one, on the loop that seats the fewest sessions, as a
// new task of the set when that loop is another. A null pool stands for one that never has
// a socket.
rt::Task<void> mtproto_session_task(boost::asio::ip::tcp::socket client, std::shared_ptr<WsPool> pool,
                                    rt::CancellationToken shutdown, rt::TaskSetSpawner sessions);

}  // namespace zelpor::mtproto
