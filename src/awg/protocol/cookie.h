// Cookies: a peer under load answers an initiation with a cookie reply
// instead of a response; the initiator keeps the cookie per peer and puts a
// MAC2 over its next initiations with it.
//
// Cookie reply: type (4), receiver index (4), 24-byte nonce, the cookie
// sealed with XChaCha20-Poly1305 under HASH("cookie--" || peer's public
// key) with the initiation's MAC1 as associated data (32). At least 64
// bytes; anything behind them is ignored.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "awg/primitives/x25519.h"
#include "awg/protocol/noise.h"
#include "core/attached_part.h"
#include "runtime/result.h"

namespace zelpor::awg {

inline constexpr std::size_t kCookieReplyLen = 64;
// A stored cookie counts for fewer than 120 whole seconds.
inline constexpr std::chrono::seconds kCookieLifetime{120};

using Cookie = std::array<uint8_t, kMacLen>;

// The last cookie of every peer, by the peer's static public key; a new one
// replaces the old, nothing is pruned. The lock is held for one lookup or
// insertion.
class CookieTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::string_view kPartName = "AmneziaWG cookies";

  // The peer's cookie when it was stored less than kCookieLifetime before
  // `now`.
  std::optional<Cookie> lookup(const PublicKey& peer, Clock::time_point now) const;
  void store(const PublicKey& peer, const Cookie& cookie, Clock::time_point now);

 private:
  struct Entry {
    Cookie cookie;
    Clock::time_point stored;
  };
  mutable std::shared_mutex mutex_;
  std::map<PublicKey, Entry> entries_;
};

// The engine's table, attached by the AmneziaWG state (attach_awg_state).
CookieTable& cookie_table();
std::optional<Cookie> lookup_cookie(const PublicKey& peer);
void store_cookie(const PublicKey& peer, const Cookie& cookie);

// Checks a cookie reply to the initiation with `expected_index` and `mac1`
// and opens its cookie. The caller stores it and rewrites the initiation's
// MAC2.
rt::Result<Cookie, std::string> consume_cookie_reply(const PublicKey& peer_public_key, uint32_t expected_type,
                                                     uint32_t expected_index, const Mac& mac1,
                                                     std::span<const uint8_t> datagram);

}  // namespace zelpor::awg
