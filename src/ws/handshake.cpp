/*
 * Turns an open stream into a WebSocket tunnel by sending one upgrade request and checking the
 * answer. ws_client_handshake drives the rest: it draws a key, has the request built, writes it,
 * reads the response head line by line and checks it against the same key. Input that would break
 * the request is refused before any byte is written. The buffered reader that took the head moves
 * into the tunnel, since it may already hold frame bytes that arrived behind the empty line.
 */
#include "ws/handshake.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "core/random.h"
#include "core/text.h"
#include "runtime/time.h"

namespace zelpor::ws {
namespace {

// application/x-www-form-urlencoded decoding of one key or value.
std::string form_decode(std::string_view text) {
  // A "%" without two hex digits behind it stays as it is, so decoding cannot fail: "%41" gives
  // "A" (4 * 16 + 1 = 65), while "%4" and "%zz" come out unchanged.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && core::hex_digit_value(text[i + 1]) >= 0 &&
               core::hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(core::hex_digit_value(text[i + 1]) * 16 + core::hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Key and value are decoded before the test, so "t%61rget=x" counts. An empty target does not end
// the search: "target=&target=a" is true through its second pair.
bool query_has_target(std::string_view query) {
  while (true) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      const std::string_view key = pair.substr(0, eq);
      // A pair without "=" is a key with an empty value, so a bare "target" does not match.
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
      if (form_decode(key) == "target" && !form_decode(value).empty()) return true;
    }
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

// The second piece of the status line split at each single space, as a
// signed 32-bit decimal; 0 when missing or not a number.
int32_t parse_status_code(std::string_view status_line) {
  // "HTTP/1.1 101 Switching Protocols" gives the piece "101". Two spaces after the version give an
  // empty piece and so 0.
  const auto first = status_line.find(' ');
  if (first == std::string_view::npos) return 0;
  std::string_view piece = status_line.substr(first + 1);
  piece = piece.substr(0, piece.find(' '));
  // std::from_chars takes no plus sign, so a single leading one is removed first.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty() || piece.front() == '+') return 0;
  int32_t code = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), code);
  // The whole piece must be digits: "101x" stops early and gives 0, as does a number that
  // overflows 32 bits.
  if (ec != std::errc{} || end != piece.data() + piece.size()) return 0;
  return code;
}

// Starts at 1 because the first line is the status line. Names are stored in lower case, so
// lookups must use lower-case names; when a header is repeated, the last value wins.
std::map<std::string, std::string> parse_header_lines(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers[core::ascii_lower(core::trim_ascii_space(line.substr(0, colon)))] =
        std::string(core::trim_ascii_space(line.substr(colon + 1)));
  }
  return headers;
}

std::string header_or(const std::map<std::string, std::string>& headers, const std::string& name,
                      std::string_view fallback) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string(fallback) : it->second;
}

// One head line ends: decoded, trailing CR/LF stripped.
std::string finish_line(const std::string& raw) {
  // A bare "\r\n" comes out empty, which is how read_http_response_head recognises the end of the
  // head.
  std::string line = core::decode_utf8_lossy(raw);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

rt::IoError head_eof() { return rt::IoError::with_text(rt::IoErrorKind::UnexpectedEof, "EOF"); }

}  // namespace

std::string ws_accept_key(std::string_view key) {
  // The key goes in as its base64 text, not as the 16 bytes it encodes.
  std::string input(key);
  input.append(kWsGuid);
  std::array<uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  return core::base64_standard(digest);
}

bool is_tcp_relay_path(std::string_view path) {
  const auto q = path.find('?');
  if (q == std::string_view::npos) return false;
  // The route is compared exactly, case included: "/tcp?target=a" matches, "/tcp/?target=a" does
  // not.
  const std::string_view route = path.substr(0, q);
  if (route != "/tcp" && route != "/tcp-v2") return false;
  return query_has_target(path.substr(q + 1));
}

std::string generate_ws_key() {
  std::array<uint8_t, 16> nonce{};
  core::thread_random_fill(nonce);
  return core::base64_standard(nonce);
}

bool is_request_line_safe(std::string_view text) noexcept {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under 0x20; the cast
    // lets them pass.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

rt::Result<std::string, ConnectionError> build_upgrade_request(
    std::string_view host, std::string_view path, std::optional<std::span<const uint8_t>> early_data,
    std::string_view key) {
  const bool relay_path = is_tcp_relay_path(path);
  // Early data that is present but empty counts as none, so it is accepted on a TCP relay path
  // too.
  const bool has_early_data = early_data && !early_data->empty();
  if (relay_path && has_early_data)
    return rt::err(ConnectionError::other("TCP relay requires binary frames after readiness ACK"));
  // The host and the path go into the request as they are: refuse anything
  // that could end their line or add a header of its own.
  if (host.empty() || !is_request_line_safe(host))
    return rt::err(ConnectionError::other("invalid relay host: empty, white space or control characters"));
  // An empty path passes this check and is replaced by kRelayPath below.
  if (!is_request_line_safe(path))
    return rt::err(ConnectionError::other("invalid relay path: white space or control characters"));
  std::string protocol_line;
  if (has_early_data)
    protocol_line = fmt::format("Sec-WebSocket-Protocol: {}\r\n", core::base64_url_unpadded(*early_data));
  else if (!relay_path)
    protocol_line = "Sec-WebSocket-Protocol: binary\r\n";
  // protocol_line brings its own line end, so when it is empty the last "\r\n" still directly
  // follows the version header and closes the head.
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n{}\r\n",
      path.empty() ? kRelayPath : path, host, key, protocol_line);
}

Task<rt::Result<std::vector<std::string>, ConnectionError>> read_http_response_head(BufferedReader& reader,
                                                                                    Transport& transport) {
  std::vector<std::string> lines;
  std::string line;
  line.reserve(128);
  while (true) {
    // The line grows across reads: a chunk without a line feed is taken whole, and the loop fills
    // the reader again only once its buffer is empty.
    auto avail = reader.buffered();
    if (avail.empty()) {
      auto got = co_await reader.fill(transport);
      if (!got) co_return rt::err(ConnectionError::io(std::move(got).error()));
      if (*got == 0) co_return rt::err(ConnectionError::io(head_eof()));
      continue;
    }
    // Take bytes up to and including the next line feed.
    const auto lf = std::find(avail.begin(), avail.end(), uint8_t{'\n'});
    const std::size_t take = static_cast<std::size_t>(lf - avail.begin());
    // Checked before the append, so a peer that sends no line feed cannot grow the line past
    // kMaxHeadLine bytes; exactly 16384 still pass.
    if (line.size() + take > kMaxHeadLine) co_return rt::err(ConnectionError::other("header line too long"));
    line.append(reinterpret_cast<const char*>(avail.data()), take);
    if (lf == avail.end()) {
      reader.consume(take);
      continue;
    }
    // Only the line feed itself is taken with the line. After the empty line, the bytes left in
    // the reader belong to the tunnel.
    reader.consume(take + 1);
    line.push_back('\n');
    std::string finished = finish_line(line);
    line.clear();
    // An empty line right at the start returns no lines, which check_upgrade_response reports as
    // "empty response".
    if (finished.empty()) co_return lines;
    lines.push_back(std::move(finished));
    // The status line counts as well, so it and 99 header lines fit; the next non-empty line
    // fails.
    if (lines.size() > kMaxHeadLines) co_return rt::err(ConnectionError::other("too many HTTP headers"));
  }
}

std::string colo_from_headers(const std::map<std::string, std::string>& headers) {
  // "8f2a-ams" gives "AMS". A value without a dash is used whole, and a tail that is empty or
  // longer than 6 characters falls through to the other headers.
  if (auto ray = headers.find("cf-ray"); ray != headers.end()) {
    const std::string_view value = ray->second;
    const auto dash = value.rfind('-');
    const std::string_view tail =
        core::trim_ascii_space(dash == std::string_view::npos ? value : value.substr(dash + 1));
    if (!tail.empty() && tail.size() <= 6) return core::ascii_upper(tail);
  }
  for (const char* name : {"cf-colo", "x-colo"}) {
    if (auto it = headers.find(name); it != headers.end()) {
      const std::string_view value = core::trim_ascii_space(it->second);
      if (!value.empty()) return core::ascii_upper(value);
    }
  }
  return "UNKNOWN";
}

rt::Result<UpgradeAnswer, ConnectionError> check_upgrade_response(const std::vector<std::string>& lines,
                                                                  std::string_view key) {
  if (lines.empty()) return rt::err(ConnectionError::handshake({0, "empty response", {}, {}}));
  const int32_t status = parse_status_code(lines.front());
  auto headers = parse_header_lines(lines);
  // A status line that could not be parsed has status 0 and is rejected here too.
  if (status != 101) {
    // Both values are copied out before the header map is moved into the error. Text from the
    // relay is escaped before it is logged.
    std::string location = header_or(headers, "location", "");
    const std::string cf_ray = header_or(headers, "cf-ray", "-");
    core::log_warn("WebSocket handshake rejected HTTP {}: {} (cf-ray={})", status,
                   core::escape_log_text(lines.front()), core::escape_log_text(cf_ray));
    return rt::err(
        ConnectionError::handshake({status, lines.front(), std::move(headers), std::move(location)}));
  }
  if (core::ascii_lower(header_or(headers, "upgrade", "")) != "websocket")
    return rt::err(ConnectionError::handshake({101, "Invalid Upgrade Header", std::move(headers), {}}));
  const std::string expected = ws_accept_key(key);
  // Compared exactly, since base64 is case-sensitive; a missing header gives an empty string and
  // fails.
  const std::string got = header_or(headers, "sec-websocket-accept", "");
  if (got != expected) {
    core::log_debug(" ws handshake invalid Sec-WebSocket-Accept: expected={}, got={}", expected,
                    core::escape_log_text(got));
    return rt::err(
        ConnectionError::handshake({101, "Invalid Sec-WebSocket-Accept Header", std::move(headers), {}}));
  }
  return UpgradeAnswer{std::move(headers)};
}

Task<rt::Result<WsStreamPtr, ConnectionError>> ws_client_handshake(
    std::unique_ptr<Transport> stream, std::string host, std::string path,
    std::optional<std::vector<uint8_t>> early_data, std::chrono::steady_clock::duration timeout) {
  const std::string key = generate_ws_key();
  std::optional<std::span<const uint8_t>> early;
  // Only a view: early_data lives in this coroutine's frame and outlasts the building of the
  // request.
  if (early_data) early = std::span<const uint8_t>(*early_data);
  auto request = build_upgrade_request(host, path, early, key);
  if (!request) co_return rt::err(std::move(request).error());

  // The buffer points into the request string, which must stay alive and unchanged until the write
  // has ended.
  const boost::asio::const_buffer request_bytes = boost::asio::buffer(*request);
  const std::span<const boost::asio::const_buffer> request_buffers{&request_bytes, 1};
  auto written = co_await rt::timeout(timeout, stream->write_all(request_buffers));
  // The outer result tells whether the time ran out, the inner one whether the write itself
  // failed; the outer must be tested first.
  if (!written) co_return rt::err(ConnectionError::timeout());
  if (!*written) co_return rt::err(ConnectionError::io(std::move(*written).error()));

  BufferedReader reader;
  // The time limit starts anew here: with 5 s, the write and the head together may take up to 10
  // s.
  auto head = co_await rt::timeout(timeout, read_http_response_head(reader, *stream));
  if (!head) co_return rt::err(ConnectionError::timeout());
  if (!*head) co_return rt::err(std::move(*head).error());

  auto answer = check_upgrade_response(head->value(), key);
  if (!answer) co_return rt::err(std::move(answer).error());
  std::string colo = colo_from_headers(answer->headers);
  core::log_debug("WebSocket upgrade 101: colo={} cf-ray={}", core::escape_log_text(colo),
                  core::escape_log_text(header_or(answer->headers, "cf-ray", "-")));
  co_return std::make_shared<WsStream>(std::move(stream), std::move(reader), std::move(host),
                                       std::move(colo));
}

}  // namespace zelpor::ws
