// Options of every TCP socket that carries proxy traffic: no-delay,
// keep-alive (first probe after 15 s idle, then every 5 s) and, when
// configured, bounded kernel buffer sizes. No option failure ever fails a
// connection.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

#include "runtime/result.h"
#include "ws/connection_error.h"
#include "ws/transport.h"

namespace zelpor::ws {

inline constexpr int kKeepaliveIdleSecs = 15;
inline constexpr int kKeepaliveIntervalSecs = 5;
inline constexpr int32_t kSocketBufferMin = 32768;
inline constexpr int32_t kSocketBufferApplyMax = 2097152;

// A configured size s > 0 as applied: min(max(s, 32768), 2097152).
int32_t clamp_socket_buffer_size(int32_t size) noexcept;

// Creates a TCP socket of the endpoint's family (close-on-exec,
// non-blocking), tunes it (no-delay, keep-alive, configured buffer sizes)
// and connects it within `timeout` (Timeout on expiry, Io on any other
// failure; the socket is closed on every failure).
Task<rt::Result<boost::asio::ip::tcp::socket, ConnectionError>> tcp_connect_tuned(
    boost::asio::ip::tcp::endpoint address, std::chrono::steady_clock::duration timeout);

// The option steps of tcp_connect_tuned alone: a new tuned, unconnected
// socket, or the I/O error of creating it.
rt::Result<boost::asio::ip::tcp::socket, rt::IoError> open_tuned_socket(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp& protocol);

// On an established outgoing connection: no-delay, configured buffer sizes,
// read-back of the sizes the system granted into the engine's socket-buffer
// record (logged once per new pair), keep-alive.
void apply_socket_tuning(boost::asio::ip::tcp::socket& socket);

// On a connection accepted from a local client: no-delay and keep-alive.
void apply_client_socket_options(boost::asio::ip::tcp::socket& socket);

}  // namespace zelpor::ws
