// The error of uplink dials, upgrades, sends, receives and heartbeats, and
// the record of a refused WebSocket upgrade.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "runtime/io_error.h"

namespace zelpor::ws {

// A refused (or malformed) upgrade answer. status_code is 0 when the status
// line could not be read, 101 for the two checks that fail after a 101.
struct WsHandshakeError {
  int32_t status_code = 0;
  std::string status_line;
  std::map<std::string, std::string> headers;  // names lower-cased, values trimmed
  std::string location;                        // "location" of a refused answer, else empty
};

struct ConnectionError {
  struct Timeout {};
  struct Canceled {};
  struct Other {
    std::string text;
  };
  // Variants in declared order: Io, Handshake, Timeout, Canceled, Other.
  std::variant<rt::IoError, WsHandshakeError, Timeout, Canceled, Other> value;

  static ConnectionError io(rt::IoError e) { return {std::move(e)}; }
  static ConnectionError handshake(WsHandshakeError e) { return {std::move(e)}; }
  static ConnectionError timeout() { return {Timeout{}}; }
  static ConnectionError canceled() { return {Canceled{}}; }
  static ConnectionError other(std::string text) { return {Other{std::move(text)}}; }

  bool is_io() const noexcept { return value.index() == 0; }
  bool is_handshake() const noexcept { return value.index() == 1; }
  bool is_timeout() const noexcept { return value.index() == 2; }
  bool is_canceled() const noexcept { return value.index() == 3; }
  bool is_other() const noexcept { return value.index() == 4; }
  const rt::IoError* as_io() const noexcept { return std::get_if<0>(&value); }
  const WsHandshakeError* as_handshake() const noexcept { return std::get_if<1>(&value); }
  const std::string* other_text() const noexcept {
    auto* o = std::get_if<4>(&value);
    return o ? &o->text : nullptr;
  }
};

// Short reason text for race logs, recovery decisions and cooldown records:
// "timeout" for time-outs (also I/O "timed out"/"operation would block"),
// the I/O error's display text, "http {status}", "canceled", or Other's text.
std::string uplink_error_reason(const ConnectionError& error);

}  // namespace zelpor::ws
