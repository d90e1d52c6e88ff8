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
#include "mtproto/dc_target.h"
#include "net/budget.h"
#include "mtproto/standby_pool_standin.h"
#include "mtproto/uplink_sources.h"
#include "runtime/cancel.h"
#include "runtime/result.h"
#include "runtime/task.h"
#include "ws/connection_error.h"
#include "ws/ws_stream.h"

namespace zelpor::mtproto {

// Limit of every opening read and of the FakeTLS handshake.
inline constexpr std::chrono::seconds OPENING_READ_LIMIT{10};
// The answer to a plain HTTP probe, byte for byte.
inline constexpr std::string_view HTTP_NOT_FOUND_ANSWER = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
// How long the rest of an answered HTTP request is read away before the
// connection is closed.
inline constexpr std::chrono::seconds HTTP_ANSWER_LINGER{2};


// The built-in address the Worker is asked to reach for a (remapped) DC.
std::string_view worker_dc_address(int dc) noexcept;
// "/apiws?dst=...&dc=...&media=...&sid=..." for a Worker dial.
std::string worker_path(int remapped_dc, bool media, uint64_t session_id);

// One budgeted Cloudflare dial of `host` on `path`, raced against the
// shutdown signal: nullopt when the signal fires first, else the dial's
// outcome (the open tunnel with the address it went through, or the error).
rt::Task<std::optional<cf::CfDialOutcome>> dial_or_shutdown(rt::CancellationToken shutdown, std::string host,
                                                           std::string path, double timeout_secs,
                                                           net::DialFlowClass cls);

// The task body the listener spawns for each accepted client.
// A null pool stands for one that never has a socket.
rt::Task<void> mtproto_session_task(boost::asio::ip::tcp::socket client, std::shared_ptr<WsPoolState> pool,
                                    rt::CancellationToken shutdown);

}  // namespace zelpor::mtproto
