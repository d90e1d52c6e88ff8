// Direct passthrough: a non-Telegram CONNECT of an authenticated client is
// connected straight to its destination and copied both ways unchanged.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "runtime/cancel.h"
#include "runtime/task.h"

namespace zelpor::socks5 {

rt::Task<void> run_direct_passthrough(boost::asio::ip::tcp::socket& client,
                                      const rt::CancellationToken& shutdown, std::string target_host,
                                      uint16_t port);

}  // namespace zelpor::socks5
