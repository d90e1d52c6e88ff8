// One SOCKS5 client connection, from the accepted socket to its end.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "runtime/cancel.h"
#include "runtime/task.h"

namespace zelpor::socks5 {

rt::Task<void> handle_socks5_client(boost::asio::ip::tcp::socket client,
                                    rt::CancellationToken shutdown);

}  // namespace zelpor::socks5
