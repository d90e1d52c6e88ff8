#include "awg/profile/profile.h"

#include <fmt/format.h>

#include "awg/profile/encoding.h"
#include "awg/profile/ini_values.h"
#include "awg/profile/log_forms.h"
#include "awg/profile/warp.h"
#include "core/log.h"
#include "core/text.h"

namespace zelpor::awg {
namespace {

// The error texts below spell these limits out as 128 and 1280, so a change here has to be made
// there too.
constexpr uint32_t kMaxJunkCount = 128;
constexpr uint64_t kMaxPacketBytes = 1280;

// The 32 bytes of a standard Base64 key text, or nothing.
std::optional<Key32> decode_key(std::string_view text) {
  auto decoded = decode_base64(core::trim_white_space(text));
  if (!decoded.ok()) return std::nullopt;
  std::vector<uint8_t>& bytes = decoded.value();
  std::optional<Key32> key;
  if (bytes.size() == 32) key.emplace(std::span<const uint8_t, 32>(bytes.data(), 32));
  // Runs for a wrong length too, and only after the key is built: a vector frees its memory
  // without clearing it.
  wipe(bytes.data(), bytes.size());
  return key;
}

PublicKey public_bytes(const Key32& key) {
  PublicKey out;
  std::copy(key.bytes().begin(), key.bytes().end(), out.begin());
  return out;
}

std::string shown(std::string_view text) { return core::escape_log_text(text); }

}  // namespace

AwgConfig warp_preset_config() {
  AwgConfig config;
  config.profile_name = std::string(kWarpProfileName);
  config.endpoint = std::string(kWarpEndpoint);
  config.fallback_endpoints = warp_fallback_endpoints();
  config.peer_public_key = warp_peer_public_key_bytes();
  config.ipv4_address = {172, 16, 0, 2};
  config.mtu = kDefaultMtu;
  config.persistent_keepalive = kDefaultPersistentKeepaliveSecs;
  return config;
}

bool is_warp_profile(const AwgConfig& config) {
  return is_warp_peer_key(config.peer_public_key) || is_warp_endpoint_host(config.endpoint);
}

std::optional<std::string> header_collision(const AwgObfuscation& o) {
  const uint32_t h[4] = {o.h1, o.h2, o.h3, o.h4};
  // Indexes are zero-based here and one-based in the text: {5, 7, 5, 7} stops at i=0, j=2 and
  // reports H1 and H3, so the H2 and H4 pair goes unmentioned.
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      if (h[i] == h[j]) {
        return fmt::format("AWG header collision detected: H{} and H{} share identical value 0x{:08x}", i + 1,
                           j + 1, h[i]);
      }
    }
  }
  return std::nullopt;
}

rt::Result<std::vector<std::string>, std::string> validate_awg_config(const AwgObfuscation& o,
                                                                      std::string_view endpoint) {
  using rt::err;
  if (o.jc > kMaxJunkCount) {
    return err(fmt::format("AWG Jc={} exceeds maximum allowable junk packet count (128)", o.jc));
  }
  if (o.jmin > o.jmax) return err(fmt::format("AWG Jmin={} cannot exceed Jmax={}", o.jmin, o.jmax));
  // Jmin is known not to exceed Jmax by now, so this limit bounds both: Jmin=50 with Jmax=1300
  // passes the test above and stops here.
  if (o.jmax > kMaxPacketBytes) {
    return err(fmt::format("AWG Jmax={} exceeds standard MTU safety limit (1280 bytes)", o.jmax));
  }
  if (o.s1 > kMaxPacketBytes) {
    return err(fmt::format("AWG S1={} exceeds maximum allowable prefix padding (1280 bytes)", o.s1));
  }
  if (o.s2 > kMaxPacketBytes) {
    return err(fmt::format("AWG S2={} exceeds maximum allowable prefix padding (1280 bytes)", o.s2));
  }
  if (o.h1 == 0 || o.h2 == 0 || o.h3 == 0 || o.h4 == 0) {
    return err(std::string("AWG custom message types H1, H2, H3, H4 must all be non-zero"));
  }
  if (auto collision = header_collision(o)) return err(std::move(*collision));
  std::vector<std::string> warnings;
  // This is only a warning, so the values are still accepted. The test covers the padding as well:
  // H1..H4 at 1..4 with S1=8 also warns for a WARP host.
  if (!o.standard_headers() && is_warp_endpoint_host(endpoint)) {
    warnings.push_back(fmt::format(
        "Endpoint '{}' is a Cloudflare WARP Anycast peer. Cloudflare WARP only supports standard "
        "WireGuard headers (H1=1..H4=4, S1=0, S2=0). Custom AmneziaWG obfuscation headers (H1={}, "
        "H2={}, H3={}, H4={}) or non-zero padding (S1={}, S2={}) are incompatible with Cloudflare "
        "WARP servers and should only be directed to a dedicated AmneziaWG server.",
        endpoint, o.h1, o.h2, o.h3, o.h4, o.s1, o.s2));
  }
  return warnings;
}

core::Guarded<AwgConfig>& awg_config() { return core::attach_point<AwgProfileState>().get().config; }

uint64_t awg_profile_revision() noexcept {
  return core::attach_point<AwgProfileState>().get().revision.load(std::memory_order_acquire);
}

void note_profile_written() noexcept {
  // Writers call this with the lock held, so a reader that sees the new number and then locks the
  // profile waits for the finished values.
  core::attach_point<AwgProfileState>().get().revision.fetch_add(1, std::memory_order_acq_rel);
  profile_effects_slot().get().advance_tunnel_generation();
}

core::UpcallSlot<ProfileEffects>& profile_effects_slot() noexcept {
  static constinit core::UpcallSlot<ProfileEffects> slot{"the profile writers' effects on the tunnel"};
  return slot;
}

std::optional<std::string> check_credentials(const AwgConfig& config, std::string_view endpoint) {
  if (!config.private_key.is_zero()) return std::nullopt;
  return stage_text(config.profile_name, "validate_credentials", endpoint, "AWG private key not configured");
}

void set_awg_config(const AwgConfigParams& params) {
  // The endpoint answers to the grammar of the INI's Endpoint; one it
  // refuses leaves the whole profile as it was.
  std::optional<std::string> endpoint;
  // Parsed before the lock is taken, so a refusal touches neither profile, revision nor tunnel. A
  // blank endpoint leaves the optional empty and the stored one stays.
  if (!core::trim_white_space(params.endpoint).empty()) {
    auto parsed = parse_endpoint(params.endpoint);
    if (!parsed) {
      core::log_error("set_awg_config: {}; keeping the previous profile", shown(parsed.error()));
      return;
    }
    endpoint = std::move(parsed->text);
  }
  awg_config().write([&](AwgConfig& config) {
    if (endpoint) config.endpoint = std::move(*endpoint);
    if (auto key = decode_key(params.private_key)) {
      config.private_key = *key;
      // The derived key goes in first, so that a usable public_key in the params can override it
      // just below.
      config.public_key = x25519_public_key(key->bytes());
    }
    if (auto key = decode_key(params.public_key)) config.public_key = public_bytes(*key);
    if (auto key = decode_key(params.peer_public_key)) config.peer_public_key = public_bytes(*key);
    if (auto address = parse_ipv4(core::trim_white_space(params.ipv4_address)))
      config.ipv4_address = *address;

    // Copied whole before the edits, because o refers into config. Fields the params lack, such as
    // reserved and the content padding, keep their stored values.
    const AwgObfuscation previous = config.obfuscation;
    AwgObfuscation& o = config.obfuscation;
    o.jc = params.jc;
    o.jmin = params.jmin;
    o.jmax = params.jmax;
    o.s1 = params.s1;
    o.s2 = params.s2;
    // Defaults are filled in before validation, so they can collide: H1=0 with H2=1 becomes 1 and
    // 1, which is refused and rolled back.
    o.h1 = params.h1 == 0 ? 1 : params.h1;
    o.h2 = params.h2 == 0 ? 2 : params.h2;
    o.h3 = params.h3 == 0 ? 3 : params.h3;
    o.h4 = params.h4 == 0 ? 4 : params.h4;

    const bool warp = is_warp_peer_key(config.peer_public_key) || is_warp_endpoint_host(config.endpoint);
    if (warp) {
      if (!o.reserved) {
        core::log_warn(
            "set_awg_config: Cloudflare WARP peer specified without Reserved client_id (3 bytes).");
      }
      config.profile_name = std::string(kWarpProfileName);
      config.fallback_endpoints = warp_fallback_endpoints();
    } else {
      config.profile_name = fmt::format("Custom AWG ({})", config.endpoint);
      // Without this, WARP fallbacks from an earlier profile would stay listed beside a custom
      // endpoint.
      config.fallback_endpoints.clear();
    }

    auto validation = validate_awg_config(o, config.endpoint);
    if (validation.ok()) {
      for (const auto& warning : validation.value()) {
        core::log_warn("AWG config validation: {}", shown(warning));
      }
    } else {
      // The setter has no way to refuse; values outside the limits never
      // reach a dial, the previous ones stay.
      core::log_warn("AWG config validation: {}; keeping the previous obfuscation values",
                     validation.error());
      o = previous;
    }
    core::log_line(
        fmt::format("AWG config updated: profile='{}', endpoint={}, ipv4={}, fallbacks={}, Jc={}, S1={}, "
                    "H1..H4=({}, {}, {}, {})",
                    shown(config.profile_name), shown(config.endpoint), format_ipv4(config.ipv4_address),
                    config.fallback_endpoints.size(), o.jc, o.s1, o.h1, o.h2, o.h3, o.h4));
    note_profile_written();
  });
  profile_effects_slot().get().drop_tunnel_for_new_profile();
}

void set_awg_persistent_keepalive(bool enabled, uint16_t seconds) {
  const std::optional<uint16_t> keepalive =
      enabled && seconds != 0 ? std::optional<uint16_t>(seconds) : std::nullopt;
  awg_config().write([&](AwgConfig& config) {
    config.persistent_keepalive = keepalive;
    core::log_line("AWG persistent keepalive set to {}", some_or_none(keepalive));
  });
  profile_effects_slot().get().wake_active_session();
}

void apply_warp_preset() {
  awg_config().write([](AwgConfig& config) {
    // A fresh value also clears the camouflage datagram and the reserved bytes, and its defaults
    // meet the limits, so no validation is needed.
    config.obfuscation = AwgObfuscation{};
    config.profile_name = std::string(kWarpProfileName);
    config.fallback_endpoints = warp_fallback_endpoints();
    const AwgObfuscation& o = config.obfuscation;
    core::log_line(
        fmt::format("AWG: preset WARP mode applied (profile='{}', Jc={}, Jmin={}, Jmax={}, fallbacks={})",
                    config.profile_name, o.jc, o.jmin, o.jmax, config.fallback_endpoints.size()));
    note_profile_written();
  });
  profile_effects_slot().get().drop_tunnel_for_new_profile();
}

}  // namespace zelpor::awg
