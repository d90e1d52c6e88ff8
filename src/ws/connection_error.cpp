/*
 * Turns a ConnectionError into one short string by visiting its variant; a refused upgrade with
 * status 403 becomes "http 403".
 */
#include "ws/connection_error.h"

#include <fmt/format.h>

namespace zelpor::ws {

std::string uplink_error_reason(const ConnectionError& error) {
  // One overload serves each alternative and there is no catch-all, so a new alternative needs its
  // own text here before the visit compiles.
  struct Reason {
    std::string operator()(const rt::IoError& e) const {
      if (e.kind == rt::IoErrorKind::TimedOut || e.kind == rt::IoErrorKind::WouldBlock) return "timeout";
      return e.to_string();
    }
    std::string operator()(const WsHandshakeError& e) const { return fmt::format("http {}", e.status_code); }
    std::string operator()(const ConnectionError::Timeout&) const { return "timeout"; }
    std::string operator()(const ConnectionError::Canceled&) const { return "canceled"; }
    std::string operator()(const ConnectionError::Other& o) const { return o.text; }
  };
  return std::visit(Reason{}, error.value);
}

}  // namespace zelpor::ws
