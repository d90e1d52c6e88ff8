// The listening socket of a proxy session and the one-shot bind report by
// which a listener task tells the waiting start call how its bind went.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "runtime/channel.h"
#include "runtime/io_error.h"
#include "runtime/result.h"
#include "runtime/task.h"

namespace zelpor::core {

inline constexpr int kListenBacklog = 1024;

// Success, or the I/O error of the bind.
using BindReport = rt::Status<rt::IoError>;
using BindReportSender = rt::OneshotSender<BindReport>;

// "{bind}:{port}"; an IPv6 address stands in square brackets ("[::1]:1443").
std::string listen_address_text(std::string_view bind, uint16_t port);

// Parses "a.b.c.d:port" or "[v6]:port" (kind InvalidInput when it is
// neither), creates a non-inheritable non-blocking TCP socket of that
// family, sets address reuse (a failure is ignored), binds, listens with a
// backlog of 1024 and registers the socket with the executor's I/O driver.
rt::Result<boost::asio::ip::tcp::acceptor, rt::IoError> bind_listener_socket(const rt::Executor& executor,
                                                                             std::string_view listen_text);

// Binds as above and sends the outcome on the report: the listening socket,
// or nothing when the bind failed (the error went with the report).
std::optional<boost::asio::ip::tcp::acceptor> bind_and_report(const rt::Executor& executor,
                                                              std::string_view listen_text,
                                                              BindReportSender report);

}  // namespace zelpor::core
