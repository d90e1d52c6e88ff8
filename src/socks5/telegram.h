// Telegram destinations of SOCKS5 CONNECT requests: the DC a session talks
// to and the DC's address.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "mtproto/crypto.h"

namespace zelpor::socks5 {

struct DcAddress {
  std::string host;
  uint16_t port = 0;
};
DcAddress socks5_dc_address(std::string_view host, uint16_t port, bool use_given_dc, int dc, bool is_media);

struct DcChoice {
  int dc = 2;
  bool is_media = false;
  // The transport the init names, when it decoded as an init.
  std::optional<mtproto::TransportTag> transport;
};
// From the requested host and the client's first 64 bytes (decoded without
// a secret); DC 4 always goes to its media side.
DcChoice choose_socks5_dc(std::string_view host, std::span<const uint8_t> init);

// The route of a Telegram session's uplink and of the warm pools' fills:
// the Worker route when the mode selects it and a Worker host is
// configured, the anycast CDN route otherwise.
enum class UplinkRoute { Worker, Anycast };
UplinkRoute choose_uplink_route(core::Socks5UplinkMode mode, std::string_view worker_host);

}  // namespace zelpor::socks5
