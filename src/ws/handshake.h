// The client side of the WebSocket upgrade: one HTTP/1.1 request, a checked
// answer, and the tunnel built over the stream.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"
#include "ws/connection_error.h"
#include "ws/ws_stream.h"

namespace zelpor::ws {

// The path of the relays' WebSocket endpoint; also the upgrade's path when
// the caller gives none.
inline constexpr std::string_view kRelayPath = "/apiws";
inline constexpr std::string_view kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
inline constexpr std::size_t kMaxHeadLine = 16384;
inline constexpr std::size_t kMaxHeadLines = 100;

// Base64 (standard, padded) of SHA-1(key + GUID).
std::string ws_accept_key(std::string_view key);

// "/tcp" or "/tcp-v2" before the first "?", with a non-empty form value
// "target" in the query.
bool is_tcp_relay_path(std::string_view path);

// A fresh 24-character Sec-WebSocket-Key.
std::string generate_ws_key();

// A text that can go into a request line as it is: no white space, no
// control characters.
bool is_request_line_safe(std::string_view text) noexcept;

// The upgrade request bytes for a key, or the error refused before any
// I/O (a relay path with early data, a host or a path that would break the
// request).
rt::Result<std::string, ConnectionError> build_upgrade_request(
    std::string_view host, std::string_view path, std::optional<std::span<const uint8_t>> early_data,
    std::string_view key);

// Reads the status line and the header lines up to the empty line.
Task<rt::Result<std::vector<std::string>, ConnectionError>> read_http_response_head(BufferedReader& reader,
                                                                                    Transport& transport);

// The colo code of the relay's data centre from the response headers
// (cf-ray suffix, cf-colo, x-colo), upper-cased; "UNKNOWN" when none.
std::string colo_from_headers(const std::map<std::string, std::string>& headers);

// What the checks made of a response head: the header map, or the error.
struct UpgradeAnswer {
  std::map<std::string, std::string> headers;
};
rt::Result<UpgradeAnswer, ConnectionError> check_upgrade_response(const std::vector<std::string>& lines,
                                                                  std::string_view key);

// Turns an open stream into a tunnel. Takes ownership of the stream; on
// failure the stream is dropped. An empty path means "/apiws"; the request
// write and the head read each get `timeout` from their start.
Task<rt::Result<WsStreamPtr, ConnectionError>> ws_client_handshake(
    std::unique_ptr<Transport> stream, std::string host, std::string path,
    std::optional<std::vector<uint8_t>> early_data, std::chrono::steady_clock::duration timeout);

}  // namespace zelpor::ws
