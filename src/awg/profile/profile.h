// The AmneziaWG profile: everything needed to open a tunnel to one
// WireGuard-style peer. The engine keeps exactly one, `awg_config`, behind
// its own reader-writer lock; it starts as the WARP preset, an INI text
// replaces it whole, and the embedding interface's field setters change
// parts of it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "awg/primitives/secret.h"
#include "awg/primitives/x25519.h"
#include "awg/profile/address.h"
#include "core/attached_part.h"
#include "core/state.h"
#include "core/upcalls.h"
#include "runtime/result.h"

namespace zelpor::awg {

inline constexpr std::string_view kWarpProfileName = "Cloudflare WARP";
inline constexpr uint16_t kDefaultMtu = 1280;
inline constexpr uint16_t kDefaultPersistentKeepaliveSecs = 20;

// AmneziaWG's obfuscation parameters, validated, copied and compared as
// one unit. h1..h4 = 1, 2, 3, 4 with s1 = s2 = 0 are the standard headers.
struct AwgObfuscation {
  std::optional<std::vector<uint8_t>> i1_packet;  // camouflage datagram, never empty
  uint32_t jc = 0;                                // junk datagrams, 0..128
  uint64_t jmin = 0;                              // jmin <= jmax <= 1280
  uint64_t jmax = 0;
  uint64_t s1 = 0;                          // random prefix of an initiation, <= 1280
  uint64_t s2 = 0;                          // random prefix of a response, <= 1280
  uint32_t h1 = 1, h2 = 2, h3 = 3, h4 = 4;  // non-zero, pairwise distinct
  uint64_t content_padding_min = 0;         // min <= max
  uint64_t content_padding_max = 0;
  std::optional<std::array<uint8_t, 3>> reserved;  // the initiation's client_id bytes
  bool random_trailers = false;
  bool disable_cookies = false;

  bool standard_headers() const noexcept {
    return h1 == 1 && h2 == 2 && h3 == 3 && h4 == 4 && s1 == 0 && s2 == 0;
  }
  friend bool operator==(const AwgObfuscation&, const AwgObfuscation&) = default;
};

// Session timer settings (whole seconds). Durations never exceed
// `kAwgTimerMax`, so a steady-clock instant plus any of them cannot
// overflow.
inline constexpr std::chrono::seconds kAwgTimerMax{
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max()).count() / 2};

// WireGuard's message limits of a keypair.
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);  // 2^64-2^13-1

struct AwgTimers {
  uint64_t rekey_after_messages = kRekeyAfterMessages;
  uint64_t reject_after_messages = kRejectAfterMessages;
  std::chrono::seconds rekey_after_time{120};
  std::chrono::seconds reject_after_time{180};
  std::chrono::seconds rekey_attempt_time{90};
  std::chrono::seconds rekey_timeout{5};
  std::chrono::seconds keepalive_timeout{10};
  friend bool operator==(const AwgTimers&, const AwgTimers&) = default;
};

// A plain value: a copy never changes when `awg_config` does. The private
// and preshared keys are wiped when a copy is dropped.
struct AwgConfig {
  std::string profile_name;
  std::string endpoint;  // host:port or [IPv6]:port, resolved only when dialled
  std::vector<std::string> fallback_endpoints;
  AwgObfuscation obfuscation;
  std::optional<AwgTimers> timers;  // present only when an INI text set a timer
  Key32 private_key;                // all zero: not configured
  PublicKey public_key{};
  PublicKey peer_public_key{};
  std::optional<Key32> preshared_key;
  std::optional<uint16_t> persistent_keepalive;  // seconds, never 0
  std::optional<uint16_t> mtu;
  Ipv4Address ipv4_address{};
  std::optional<Ipv6Address> ipv6_address;
};

// The built-in profile for Cloudflare WARP, with no private key.
AwgConfig warp_preset_config();

// WARP by its peer key or its endpoint.
bool is_warp_profile(const AwgConfig& config);

// The limits every stored profile meets: the error text of the first one
// broken, else the warnings (possibly none).
rt::Result<std::vector<std::string>, std::string> validate_awg_config(const AwgObfuscation& obfuscation,
                                                                      std::string_view endpoint);

// "AWG header collision detected: H{} and H{} share identical value 0x{}"
// for the first equal pair of h1..h4, in the order (1,2), (1,3), (1,4),
// (2,3), (2,4), (3,4).
std::optional<std::string> header_collision(const AwgObfuscation& obfuscation);

// The profile's part of the AmneziaWG state (awg/io/awg_state.h holds it).
struct AwgProfileState {
  static constexpr std::string_view kPartName = "AmneziaWG profile";

  // The engine-wide profile, from the WARP preset. Readers copy what they
  // need and release the lock at once; it is never held across a wait on
  // the network.
  core::Guarded<AwgConfig> config{warp_preset_config()};
  // Moved on by every profile writer (an INI text, the field setter, the
  // WARP preset) while it holds the profile's write lock; a failover that
  // makes a fallback the endpoint does not move it.
  std::atomic<uint64_t> revision{1};
};
// Attached by the AmneziaWG state (attach_awg_state) only.

core::Guarded<AwgConfig>& awg_config();

// How many times a writer has replaced the profile (1 at start).
uint64_t awg_profile_revision() noexcept;

// The dial's first check, before any lookup or socket: the error text when
// the profile has no private key. `endpoint` is the one being dialled.
std::optional<std::string> check_credentials(const AwgConfig& config, std::string_view endpoint);

// The values of the embedding interface's SetAwgConfigParams, integers
// already non-negative.
struct AwgConfigParams {
  std::string endpoint;
  std::string private_key;  // standard Base64
  std::string public_key;
  std::string peer_public_key;
  std::string ipv4_address;
  uint32_t jc = 0, jmin = 0, jmax = 0, s1 = 0, s2 = 0;
  uint32_t h1 = 0, h2 = 0, h3 = 0, h4 = 0;  // 0 stands for the standard value
};

// Stores the usable values, renames the profile by the WARP test, logs, and
// drops the running tunnel. Obfuscation values that break the limits are
// not stored: the previous ones stay, with a warning. A non-blank endpoint
// that the INI's endpoint grammar refuses is logged as an error and changes
// nothing at all (the cleaned endpoint is what is stored).
void set_awg_config(const AwgConfigParams& params);

// Enabled with 0 seconds counts as off: an enabled keepalive is never 0.
// The running session's timer picks the new interval up at once.
void set_awg_persistent_keepalive(bool enabled, uint16_t seconds);

// Puts the obfuscation, the profile name and the fallback endpoints back to
// the preset's values (endpoint, keys, addresses, keepalive, MTU and timers
// stay), logs, and drops the running tunnel.
void apply_warp_preset();

// What every profile writer does while it holds the profile's write lock:
// the profile's revision and the tunnel generation move on.
void note_profile_written() noexcept;

// What a profile writer asks of the running tunnel, which lies above the
// profile: the tunnel generation moved on while the writer holds the
// profile's write lock, then the tunnel dropped (or its timer woken) once
// the lock is released. The engine's wiring step fills the slot with the
// tunnel's own operations (awg/io/tunnel.h).
struct ProfileEffects {
  void (*advance_tunnel_generation)() noexcept;
  void (*drop_tunnel_for_new_profile)();
  void (*wake_active_session)();
};
core::UpcallSlot<ProfileEffects>& profile_effects_slot() noexcept;

}  // namespace zelpor::awg
