/*
 * Keeps the latest cookie of each peer in a locked table and opens the cookie replies that supply
 * them. Opening a reply does not store its cookie: the caller passes the result to store_cookie,
 * and later initiations fetch it through lookup_cookie. The free functions read the steady clock
 * themselves, while the table's methods take the time as an argument.
 */
#include "awg/protocol/cookie.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "awg/primitives/aead.h"
#include "core/byte_order.h"

namespace zelpor::awg {

std::optional<Cookie> CookieTable::lookup(const PublicKey& peer, Clock::time_point now) const {
  std::shared_lock lock(mutex_);
  const auto it = entries_.find(peer);
  // The bound is exclusive: a cookie 119.9 s old is returned, one exactly 120 s old is not. An
  // expired entry stays in the map until a new cookie for that peer overwrites it.
  if (it == entries_.end() || now - it->second.stored >= kCookieLifetime) return std::nullopt;
  return it->second.cookie;
}

void CookieTable::store(const PublicKey& peer, const Cookie& cookie, Clock::time_point now) {
  std::unique_lock lock(mutex_);
  entries_.insert_or_assign(peer, Entry{cookie, now});
}

CookieTable& cookie_table() { return core::attach_point<CookieTable>().get(); }

std::optional<Cookie> lookup_cookie(const PublicKey& peer) {
  return cookie_table().lookup(peer, CookieTable::Clock::now());
}

void store_cookie(const PublicKey& peer, const Cookie& cookie) {
  cookie_table().store(peer, cookie, CookieTable::Clock::now());
}

rt::Result<Cookie, std::string> consume_cookie_reply(const PublicKey& peer_public_key, uint32_t expected_type,
                                                     uint32_t expected_index, const Mac& mac1,
                                                     std::span<const uint8_t> datagram) {
  // This must come first: the header loads and the nonce and ciphertext subspans below all rely on
  // 64 bytes being there.
  if (datagram.size() < kCookieReplyLen) {
    return rt::err(fmt::format("Cookie reply too short: {} bytes (expected >= 64)", datagram.size()));
  }
  const uint32_t type = core::load_le32(datagram.data());
  if (type != expected_type) {
    return rt::err(
        fmt::format("Cookie reply message type mismatch: got {}, expected H3={}", type, expected_type));
  }
  const uint32_t receiver = core::load_le32(datagram.data() + 4);
  if (receiver != expected_index) {
    return rt::err(fmt::format("Cookie reply receiver index mismatch: got 0x{:08x}, expected 0x{:08x}",
                               receiver, expected_index));
  }
  const Hash32 key = label_key(kLabelCookie, peer_public_key);
  // The ciphertext is bytes 32 to 64, a 16-byte cookie and its 16-byte tag. With mac1 as
  // associated data, a reply made for an initiation with another MAC1 fails here even if its index
  // matches.
  auto opened =
      xchacha20poly1305_open(key, datagram.subspan<8, kXaeadNonceLen>(), mac1, datagram.subspan(32, 32));
  if (!opened) return rt::err(aead_failure_text());
  // 32 sealed bytes always open to the 16 of a cookie.
  Cookie cookie;
  std::copy_n(opened->begin(), kMacLen, cookie.begin());
  return cookie;
}

}  // namespace zelpor::awg
