// The parsing steps of a SOCKS5 client's handshake that stand apart from
// its socket: the offered methods, the username/password comparison and
// the CONNECT address with its target text. Byte 0 is the ATYP, byte 1
// splits the rest. The offered username and password match exactly when
// they are the configured pair; an address literal's text reads back as
// its bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "net/target_address.h"
#include "socks5/handshake.h"

using namespace zelpor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const uint8_t atyp = data[0];
  const std::span<const uint8_t> rest(data + 2, size - 2);
  const std::size_t split = std::min<std::size_t>(data[1], rest.size());
  const auto first = rest.first(split);
  const auto second = rest.subspan(split);
  socks5::format_methods(first);
  const auto is = [](std::span<const uint8_t> offered, std::string_view text) {
    return std::equal(offered.begin(), offered.end(), text.begin(), text.end());
  };
  fuzz::check(socks5::socks5_credentials_match(first, "user", second, "pass") ==
                  (is(first, "user") && is(second, "pass")),
              "credentials match exactly the configured pair");

  const std::size_t address_size = atyp == 1 ? 4 : atyp == 4 ? 16 : rest.size() - 2;
  if (rest.size() < address_size + 2) return 0;
  const auto address = rest.first(address_size);
  const uint16_t port = static_cast<uint16_t>(rest[address_size] << 8 | rest[address_size + 1]);
  const std::string host = socks5::socks5_host_text(atyp, address);
  const std::string target = socks5::socks5_target_text(host, port);
  (void)net::parse_target_address(target);
  if (atyp == 1 || atyp == 4) {
    const auto literal = net::parse_ip_literal(host);
    fuzz::check(literal.has_value(), "an address's text is an address literal");
    fuzz::check(literal->is_v4() == (atyp == 1), "an address's text keeps its family");
    if (atyp == 1) {
      const auto v4 = literal->to_v4().to_bytes();
      fuzz::check(std::equal(v4.begin(), v4.end(), address.begin()), "an IPv4 text reads back as its bytes");
    } else {
      const auto v6 = literal->to_v6().to_bytes();
      fuzz::check(std::equal(v6.begin(), v6.end(), address.begin()), "an IPv6 text reads back as its bytes");
    }
  }
  return 0;
}
