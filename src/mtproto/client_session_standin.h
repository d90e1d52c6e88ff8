// Stand-in for the MTProto client session until the handshake and the
// uplink relay are built: it reads the client's 64-byte obfuscated2 init and
// then closes the connection, or ends at once when its token is cancelled.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "mtproto/standby_pool_standin.h"
#include "runtime/cancel.h"
#include "runtime/task.h"

namespace zelpor::mtproto {

inline constexpr size_t kObfuscated2InitSize = 64;

rt::Task<void> mtproto_session_task(boost::asio::ip::tcp::socket client,
                                    std::shared_ptr<WsPoolState> pool,
                                    rt::CancellationToken token);

}  // namespace zelpor::mtproto
