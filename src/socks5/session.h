// One SOCKS5 client connection, from the accepted socket to its end.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "runtime/cancel.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "socks5/udp_association.h"

namespace zelpor::socks5 {

// `seat` counts the client on the loop it runs on; a Telegram session hands
// it to its relay, which moves it to the loop the relay runs on.
// `udp_count` is the listener's count of open UDP associations (none: not
// capped).
rt::Task<void> handle_socks5_client(boost::asio::ip::tcp::socket client, rt::CancellationToken shutdown,
                                    rt::LoopSeat seat = {},
                                    std::shared_ptr<UdpAssociationCount> udp_count = nullptr);

}  // namespace zelpor::socks5
