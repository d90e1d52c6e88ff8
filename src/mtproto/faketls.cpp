/*
 * Answers a client's ClientHello with a fixed-layout 191-byte reply, then carries a byte stream as
 * TLS-shaped records; the payloads are framed here, not encrypted. The handshake reads the hello
 * body, takes the client's random and session id from it, builds the reply around them, signs it
 * and sends it. After that the record reader strips headers and the record writer adds them. No
 * state is kept between calls except the position in the TCP stream, so the handshake must finish
 * before the first record is read or written, and each record must be consumed whole.
 */
#include "mtproto/faketls.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/byte_order.h"
#include "core/panic.h"
#include "core/random.h"
#include "mtproto/crypto.h"

namespace zelpor::mtproto {

namespace asio = boost::asio;
using rt::IoError;
using rt::IoErrorKind;

namespace {

// Reply layout: ServerHello handshake record, ChangeCipherSpec record,
// application-data record.
constexpr std::size_t kSessionIdOffset = 44;
// Each offset is the sum of the pieces before it: 44 = 11 head + 32 random + 1 length byte, and 95
// = 44 + 32 session id + 19 extension bytes. The chain goes on with 127 = 95 + 32 and 138 = 127 +
// 11, and ends at 138 + 53 = 191, the reply's size. A change to one piece shifts all that follow.
constexpr std::size_t kKeyShareOffset = 95;
constexpr std::size_t kAppDataOffset = 138;
constexpr std::size_t kAppDataLength = 53;

// The two lengths nest: 118 = 2 version + 32 random + 1 + 32 session id + 2 cipher + 1 compression
// + 2 + 46 extensions, and 122 adds the 4-byte handshake header.
constexpr std::array<std::uint8_t, 11> kServerHelloHead = {
    0x16, 0x03, 0x03, 0x00, 0x7A,  // handshake record, 122 bytes
    0x02, 0x00, 0x00, 0x76,        // ServerHello, 118 bytes
    0x03, 0x03,                    // legacy version
};
constexpr std::uint8_t kSessionIdLength = 0x20;
// The 46 bytes of extensions are 6 for supported_versions and 40 for key_share. The last 32 of
// those are the key itself, which is not in this table but drawn at random right after it.
constexpr std::array<std::uint8_t, 19> kServerHelloExtensions = {
    0x13, 0x01,                                      // TLS_AES_128_GCM_SHA256
    0x00,                                            // null compression
    0x00, 0x2E,                                      // extensions, 46 bytes
    0x00, 0x2B, 0x00, 0x02, 0x03, 0x04,              // supported_versions: TLS 1.3
    0x00, 0x33, 0x00, 0x24, 0x00, 0x1D, 0x00, 0x20,  // key_share: x25519, 32 bytes
};
// The final length byte must stay equal to kAppDataLength, or the client would misjudge where the
// record ends.
constexpr std::array<std::uint8_t, 11> kServerHelloTail = {
    0x14, 0x03, 0x03, 0x00, 0x01, 0x01,  // ChangeCipherSpec
    0x17, 0x03, 0x03, 0x00, 0x35,        // application data, 53 bytes
};
constexpr std::size_t kChangeCipherSpecOffset = 127;

// ClientHello payload: type 1, length 3, version 2, random 32, session id length 1.
constexpr std::size_t kClientRandomOffset = 6;
constexpr std::size_t kClientSessionIdLengthOffset = 38;
constexpr std::size_t kClientSessionIdOffset = 39;
// Compared with a strict "greater than", so the smallest accepted payload is 71 bytes = 39 + 32,
// just enough for the whole session id.
constexpr std::size_t kMinClientHelloWithSessionId = 70;

IoError early_eof() { return IoError::with_text(IoErrorKind::UnexpectedEof, "early eof"); }
IoError write_zero() { return IoError::from_kind(IoErrorKind::WriteZero); }

// Reads exactly buf.size() bytes. The end of the stream before the first
// byte returns 0; the end of the stream partway is "early eof".
asio::awaitable<rt::Result<std::size_t, IoError>> read_exactly(TcpSocket& stream,
                                                               std::span<std::uint8_t> buf) {
  // Zero is also the answer for an empty buffer, so callers compare the count with the size they
  // asked for rather than take 0 as the end of the stream.
  if (buf.empty()) co_return std::size_t{0};
  auto outcome_ec = co_await asio::async_read(stream, asio::buffer(buf.data(), buf.size()),
                                              asio::as_tuple(asio::use_awaitable));
  auto& [ec, n] = outcome_ec;
  if (!ec) co_return n;
  if (ec == asio::error::eof) {
    if (n == 0) co_return std::size_t{0};
    co_return rt::err(early_eof());
  }
  co_return rt::err(IoError::from_error_code(ec));
}

// `total` must be the sum of the buffer sizes. The buffers only point at memory, which the caller
// keeps alive and unchanged until the await is over.
template <class Buffers>
asio::awaitable<rt::Status<IoError>> write_all(TcpSocket& stream, const Buffers& buffers, std::size_t total) {
  auto outcome_ec = co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
  auto& [ec, n] = outcome_ec;
  if (ec) co_return rt::err(IoError::from_error_code(ec));
  if (n < total) co_return rt::err(write_zero());
  co_return rt::ok_status;
}

}  // namespace

// ---- pure cores ------------------------------------------------------------

ServerHello build_server_hello(std::span<const std::uint8_t, 32> session_id) {
  ServerHello r{};
  auto* p = std::copy(kServerHelloHead.begin(), kServerHelloHead.end(), r.begin());
  core::random_bytes(std::span(p, 32));  // server random
  p += 32;
  *p++ = kSessionIdLength;
  // These asserts tie the running write position to the offset constants, so a table edited
  // without its offsets stops here instead of producing a shifted reply.
  ZELPOR_ASSERT(p == r.begin() + kSessionIdOffset);
  p = std::copy(session_id.begin(), session_id.end(), p);
  p = std::copy(kServerHelloExtensions.begin(), kServerHelloExtensions.end(), p);
  ZELPOR_ASSERT(p == r.begin() + kKeyShareOffset);
  core::random_bytes(std::span(p, 32));  // key share
  p += 32;
  ZELPOR_ASSERT(p == r.begin() + kChangeCipherSpecOffset);
  p = std::copy(kServerHelloTail.begin(), kServerHelloTail.end(), p);
  ZELPOR_ASSERT(p == r.begin() + kAppDataOffset);
  core::random_bytes(std::span(p, kAppDataLength));
  return r;
}

void sign_server_hello(ServerHello& reply, std::span<const std::uint8_t, 32> client_random,
                       std::span<const std::uint8_t> secret) {
  // The signed message is 32 + 191 = 223 bytes. It is a copy, so the reply itself stays untouched
  // until the digest is ready.
  std::array<std::uint8_t, 32 + kServerHelloSize> message{};
  std::copy(client_random.begin(), client_random.end(), message.begin());
  std::copy(reply.begin(), reply.end(), message.begin() + 32);
  // In the copy the server random sits at 32 + 11 = 43. Zeroing it makes the digest independent of
  // what the field held, so signing the same reply twice gives the same bytes.
  std::fill_n(message.begin() + 32 + kServerRandomOffset, 32, std::uint8_t{0});

  // An empty span may have a null data pointer; this byte gives HMAC a real address to go with the
  // key length of 0.
  static const std::uint8_t kNoKey = 0;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret.empty() ? &kNoKey : secret.data(), static_cast<int>(secret.size()),
           message.data(), message.size(), digest.data(), &len) == nullptr ||
      len != 32)
    core::panic("HMAC-SHA256 failed");
  std::copy_n(digest.begin(), 32, reply.begin() + kServerRandomOffset);
}

// Short input is not an error: a 20-byte payload yields 14 bytes of random followed by 18 zeros,
// and no session id.
ClientHelloFields read_client_hello_fields(std::span<const std::uint8_t> payload) noexcept {
  ClientHelloFields f;
  if (payload.size() > kClientRandomOffset) {
    const auto available = payload.subspan(kClientRandomOffset);
    std::copy_n(available.begin(), std::min(available.size(), f.random.size()), f.random.begin());
  }
  // The size test comes first because it also guards the index. A session id of a length other
  // than 32 is treated as absent.
  if (payload.size() > kMinClientHelloWithSessionId &&
      payload[kClientSessionIdLengthOffset] == kSessionIdLength) {
    SessionId id{};
    std::copy_n(payload.begin() + kClientSessionIdOffset, id.size(), id.begin());
    f.session_id = id;
  }
  return f;
}

ServerHello faketls_server_reply(std::span<const std::uint8_t> client_hello_payload,
                                 std::span<const std::uint8_t> secret) {
  const ClientHelloFields hello = read_client_hello_fields(client_hello_payload);
  SessionId session_id{};
  // A client that sent a usable session id gets it echoed; otherwise a random one fills the slot,
  // since the layout has no form without it.
  if (hello.session_id)
    session_id = *hello.session_id;
  else
    core::random_bytes(session_id);
  // Signing comes last because the digest covers every other byte of the reply, the session id and
  // key share included.
  ServerHello reply = build_server_hello(session_id);
  sign_server_hello(reply, hello.random, secret);
  return reply;
}

// Bytes 1 and 2, the version, are ignored. The length is big-endian, so 0x02 0x00 in bytes 3 and 4
// means 512.
TlsRecordHeader parse_tls_record_header(std::span<const std::uint8_t, kTlsHeaderSize> h) noexcept {
  return {h[0], core::load_be16(&h[3])};
}

// The length field has two bytes, so `length` must not exceed 65535. A full chunk of 16384 gives
// 17 03 03 40 00.
std::array<std::uint8_t, kTlsHeaderSize> application_data_header(std::size_t length) noexcept {
  std::array<std::uint8_t, kTlsHeaderSize> header{kTlsApplicationData, 0x03, 0x03};
  core::store_be16(&header[3], static_cast<std::uint32_t>(length));
  return header;
}

// ---- socket wrappers -------------------------------------------------------

asio::awaitable<rt::Status<IoError>> faketls_server_handshake(TcpSocket& stream,
                                                              std::span<const std::uint8_t> prefix,
                                                              std::span<const std::uint8_t> secret) {
  if (prefix.size() < kTlsHeaderSize)
    co_return rt::err(IoError::with_text(IoErrorKind::UnexpectedEof, "Invalid TLS header prefix"));
  const TlsRecordHeader header = parse_tls_record_header(prefix.first<kTlsHeaderSize>());

  std::vector<std::uint8_t> hello(header.length);
  auto got = co_await read_exactly(stream, hello);
  if (!got) co_return rt::err(std::move(got).error());
  // The header has promised a body, so an end of stream before its first byte is an error here
  // too.
  if (*got < hello.size()) co_return rt::err(early_eof());

  const ServerHello reply = faketls_server_reply(hello, secret);
  co_return co_await write_all(stream, asio::buffer(reply), reply.size());
}

asio::awaitable<rt::Result<std::span<std::uint8_t>, IoError>> read_faketls_record(
    TcpSocket& stream, std::span<std::uint8_t> buffer) {
  // Together with the length check below, this keeps the payload within the buffer.
  ZELPOR_ASSERT(buffer.size() >= kMaxTlsReadPayload);
  for (;;) {
    std::array<std::uint8_t, kTlsHeaderSize> head;
    auto got = co_await read_exactly(stream, head);
    if (!got) co_return rt::err(std::move(got).error());
    if (*got == 0) co_return std::span<std::uint8_t>{};  // end of stream between records

    const TlsRecordHeader header = parse_tls_record_header(head);
    if (header.length > kMaxTlsReadPayload)
      co_return rt::err(IoError::with_text(IoErrorKind::InvalidData,
                                           fmt::format("TLS record too large: {}", header.length)));

    const auto payload = buffer.first(header.length);
    auto body = co_await read_exactly(stream, payload);
    if (!body) co_return rt::err(std::move(body).error());
    if (*body < payload.size()) co_return rt::err(early_eof());

    // Tested only after the body is read, so that skipped records leave the stream at the next
    // header. Types other than alert and application data are dropped and the loop goes on. The
    // returned span points into `buffer`, and the next call overwrites it.
    if (header.type == kTlsAlert) co_return std::span<std::uint8_t>{};
    // An empty application-data record carries nothing; it does not end the input.
    if (header.type == kTlsApplicationData && !payload.empty()) co_return payload;
  }
}

asio::awaitable<rt::Status<IoError>> write_faketls_records(TcpSocket& stream,
                                                           std::span<const std::uint8_t> data) {
  // Records go out in gathered batches: one write call for up to kBatch
  // headers and their chunks, no copy of the data.
  constexpr std::size_t kBatch = 8;
  // Each record of a batch needs its own header slot, because the gathered buffers point into this
  // array until the write completes.
  std::array<std::array<std::uint8_t, kTlsHeaderSize>, kBatch> headers;
  std::array<asio::const_buffer, 2 * kBatch> buffers;
  while (!data.empty()) {
    std::size_t records = 0;
    std::size_t total = 0;
    while (records < kBatch && !data.empty()) {
      // For 40000 bytes the chunks are 16384, 16384 and 7232, sent as one batch with a total of
      // 40015.
      const std::size_t chunk = std::min(data.size(), kMaxTlsWritePayload);
      headers[records] = application_data_header(chunk);
      buffers[2 * records] = asio::buffer(headers[records]);
      buffers[2 * records + 1] = asio::buffer(data.data(), chunk);
      total += kTlsHeaderSize + chunk;
      data = data.subspan(chunk);
      ++records;
    }
    auto written = co_await write_all(stream, std::span(buffers).first(2 * records), total);
    // Batches sent before a failure stay sent, so the caller can't tell from the error how much
    // went out.
    if (!written) co_return written;
  }
  co_return rt::ok_status;
}

}  // namespace zelpor::mtproto
