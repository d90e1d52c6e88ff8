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

#include "mtproto/dc_target.h"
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

// An uplink handed out ready to use, with the name it is reported under.
struct ReadyUplink {
  ws::WsStreamPtr stream;
  std::string label;
};

// The standby pool and the proxy-domain race as the session sees them.
// Unset members stand for a pool that never has a socket and a race that
// never yields an uplink.
struct UplinkSources {
  std::function<void(const DcTarget&)> record_demand;
  std::function<std::optional<ReadyUplink>(const DcTarget&)> take_pooled_socket;
  std::function<rt::Task<std::optional<ReadyUplink>>(const DcTarget&, rt::CancellationToken)> race_dc_endpoints;
  std::function<void(const DcTarget&)> top_up_after_race;
  // Told by the relay on its first non-empty uplink message.
  std::function<void(const DcTarget&)> bump_ws_demand;
};
using UplinkSourcesPtr = std::shared_ptr<const UplinkSources>;

// The built-in address the Worker is asked to reach for a (remapped) DC.
std::string_view worker_dc_address(int dc) noexcept;
// "/apiws?dst=...&dc=...&media=...&sid=..." for a Worker dial.
std::string worker_path(int remapped_dc, bool media, uint64_t session_id);

// A Worker dial: the stream and a note on how it was reached (may be empty).
struct DialedUplink {
  ws::WsStreamPtr stream;
  std::string via;
};
// Dials the Worker ("host" or "host:port") and upgrades to a tunnel on
// `path` within `limit`; nullopt when the shutdown signal wins.
rt::Task<std::optional<rt::Result<DialedUplink, ws::ConnectionError>>> dial_or_shutdown(
    std::string host, std::string path, std::chrono::steady_clock::duration limit, rt::CancellationToken shutdown);

// The task body the listener spawns for each accepted client.
rt::Task<void> mtproto_session_task(boost::asio::ip::tcp::socket client, UplinkSourcesPtr sources,
                                    rt::CancellationToken shutdown);

}  // namespace zelpor::mtproto
