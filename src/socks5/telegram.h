// Telegram destinations of SOCKS5 CONNECT requests: the DC a session talks
// to and the DC's address.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelpor::socks5 {

struct DcAddress {
  std::string host;
  uint16_t port = 0;
};
DcAddress socks5_dc_address(std::string_view host, uint16_t port, bool use_given_dc, int dc,
                            bool is_media);

struct DcChoice {
  int dc = 2;
  bool is_media = false;
  bool header_present = false;
  uint32_t transport = 0;
};
// From the requested host and the client's first 64 bytes (decoded without
// a secret); DC 4 always goes to its media side.
DcChoice choose_socks5_dc(std::string_view host, std::span<const uint8_t> init);

}  // namespace zelpor::socks5
