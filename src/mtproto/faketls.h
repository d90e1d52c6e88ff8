// FakeTLS: the server side of a client's TLS 1.3 disguise. The handshake
// answers a ClientHello with a ServerHello-shaped reply whose server random
// is the HMAC-SHA256 digest the client checks; afterwards the obfuscated2
// stream travels in application-data records.
//
// Pure cores (reply building, record headers) and thin coroutine wrappers
// over a TCP socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/io_error.h"
#include "runtime/result.h"

namespace zelpor::mtproto {

inline constexpr std::uint8_t kTlsChangeCipherSpec = 20;
inline constexpr std::uint8_t kTlsAlert = 21;
inline constexpr std::uint8_t kTlsHandshake = 22;
inline constexpr std::uint8_t kTlsApplicationData = 23;

inline constexpr std::size_t kTlsHeaderSize = 5;
inline constexpr std::size_t kMaxTlsReadPayload = 0x4800;   // largest record payload read
inline constexpr std::size_t kMaxTlsWritePayload = 0x4000;  // largest record payload written

inline constexpr std::size_t kServerHelloSize = 191;
using ServerHello = std::array<std::uint8_t, kServerHelloSize>;
using SessionId = std::array<std::uint8_t, 32>;
using TlsRandom = std::array<std::uint8_t, 32>;

// Bytes 11..43 of the reply: the server random, which carries the digest.
inline constexpr std::size_t kServerRandomOffset = 11;

// ---- pure cores ------------------------------------------------------------

// The 191-byte reply with its random fields drawn; the server random is
// still plain random until `sign_server_hello`.
ServerHello build_server_hello(std::span<const std::uint8_t, 32> session_id);

// Writes HMAC-SHA256(secret, client_random || reply with bytes 11..43
// zeroed) into bytes 11..43 of the reply.
void sign_server_hello(ServerHello& reply, std::span<const std::uint8_t, 32> client_random,
                       std::span<const std::uint8_t> secret);

// What the handshake takes from a ClientHello record's payload: the random
// (payload bytes 6..38; missing bytes read as zero) and the session id
// (payload bytes 39..71, when the payload is over 70 bytes and byte 38 is 32).
struct ClientHelloFields {
  TlsRandom random{};
  std::optional<SessionId> session_id;
};
ClientHelloFields read_client_hello_fields(std::span<const std::uint8_t> payload) noexcept;

// The complete signed reply to a ClientHello record's payload.
ServerHello faketls_server_reply(std::span<const std::uint8_t> client_hello_payload,
                                 std::span<const std::uint8_t> secret);

struct TlsRecordHeader {
  std::uint8_t type = 0;
  std::size_t length = 0;
};
TlsRecordHeader parse_tls_record_header(std::span<const std::uint8_t, kTlsHeaderSize> header) noexcept;
// The header of an application-data record carrying `length` payload bytes.
std::array<std::uint8_t, kTlsHeaderSize> application_data_header(std::size_t length) noexcept;

// ---- socket wrappers -------------------------------------------------------

using TcpSocket = boost::asio::ip::tcp::socket;

// Reads the ClientHello record announced by the 5 header bytes already
// read (`prefix`) and writes the signed reply. Not limited in time: the
// caller bounds the whole handshake.
boost::asio::awaitable<rt::Status<rt::IoError>> faketls_server_handshake(
    TcpSocket& stream, std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> secret);

// Reads records until an application-data record with a payload arrives
// and returns that payload, placed at the front of `buffer` (at least
// kMaxTlsReadPayload bytes). An empty result is the end of the client's
// input: the end of the stream at a record boundary, or an alert.
boost::asio::awaitable<rt::Result<std::span<std::uint8_t>, rt::IoError>> read_faketls_record(
    TcpSocket& stream, std::span<std::uint8_t> buffer);

// Writes the data as application-data records of at most 16384 bytes each.
boost::asio::awaitable<rt::Status<rt::IoError>> write_faketls_records(TcpSocket& stream,
                                                                      std::span<const std::uint8_t> data);

}  // namespace zelpor::mtproto
