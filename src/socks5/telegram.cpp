/*
 * Picks the DC of a Telegram CONNECT from the requested host and the client's init, then turns
 * that choice into an address to dial. It also selects the uplink route. The functions keep no
 * state.
 */
#include "socks5/telegram.h"

#include "frontend/dc_tables.h"
#include "mtproto/crypto.h"

namespace zelpor::socks5 {

DcAddress socks5_dc_address(std::string_view host, uint16_t port, bool use_given_dc, int dc, bool is_media) {
  const std::string_view stripped = frontend::strip_brackets(host);
  const auto classified = frontend::telegram_dc_for_host(stripped);
  // The 0 is a placeholder: with `known` false, both branches return the requested host before it
  // is used.
  const int chosen = use_given_dc ? dc : (classified ? classified->dc : 0);
  const bool known = use_given_dc || classified.has_value();
  const bool host_media = classified && classified->media;
  if (is_media || host_media) {
    // A literal media IP is kept with its brackets stripped; a media host name is replaced by the
    // table's address.
    if (host_media && frontend::parse_address(stripped)) return {std::string(stripped), port};
    if (!known) return {std::string(host), port};
    return {std::string(frontend::telegram_dc_media_address(chosen)), port};
  }
  if (!known) return {std::string(host), port};
  return {std::string(frontend::telegram_dc_main_address(chosen)), port};
}

DcChoice choose_socks5_dc(std::string_view host, std::span<const uint8_t> init) {
  DcChoice choice;
  const auto from_host = frontend::telegram_dc_for_host(host);
  const auto header = mtproto::decode_obfuscated2_header(init);
  if (header) choice.transport = header->transport;
  // The host outranks the init: a DC 2 host with an init naming DC 5 gives 2, though the init can
  // still add the media flag.
  if (from_host) {
    choice.dc = from_host->dc;
    choice.is_media = from_host->media || (header && header->is_media);
  } else if (header) {
    choice.dc = header->dc_id;
    choice.is_media = header->is_media;
  }
  if (choice.dc == 4) choice.is_media = true;
  return choice;
}

UplinkRoute choose_uplink_route(core::Socks5UplinkMode mode, std::string_view worker_host) {
  return mode == core::Socks5UplinkMode::Worker && !worker_host.empty() ? UplinkRoute::Worker
                                                                        : UplinkRoute::Anycast;
}

}  // namespace zelpor::socks5
