/*
 * Takes one accepted client, races the read of its fixed-size init against cancellation, and ends
 * without sending anything back.
 */
#include "mtproto/client_session_standin.h"

#include <array>
#include <cstdint>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/select.h"

namespace zelpor::mtproto {
namespace {

rt::Task<void> read_obfuscated2_init(boost::asio::ip::tcp::socket& client) {
  std::array<uint8_t, kObfuscated2InitSize> init{};
  boost::system::error_code ec;
  // The error code is captured so that a client closing early ends the read without an exception;
  // either outcome finishes the session.
  co_await boost::asio::async_read(client, boost::asio::buffer(init),
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace

rt::Task<void> mtproto_session_task(boost::asio::ip::tcp::socket client,
                                    std::shared_ptr<WsPoolState> pool,
                                    rt::CancellationToken token) {
  // The uplink (standby pool, race or Worker) plugs in after the init.
  (void)pool;
  // The client is a by-value parameter, so its socket closes when this coroutine's frame is
  // destroyed.
  co_await rt::select(token.cancelled(), read_obfuscated2_init(client));
}

}  // namespace zelpor::mtproto
