// Configuration setters of the embedding interface. Setters that bump the
// configuration generation do their work under the engine lock (write);
// the others are plain stores. None waits for network work.
#include <algorithm>
#include <cstdint>
#include <string>

#include "awg/io/tunnel.h"
#include "awg/io/vpn.h"
#include "awg/profile/ini.h"
#include "awg/profile/profile.h"
#include "cloudflare/balancer.h"
#include "core/generations.h"
#include "core/log.h"
#include "core/network_profile.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/text.h"
#include "engine/c_api.h"
#include "engine/c_text.h"
#include "engine/engine_state.h"
#include "engine/network_profile.h"
#include "engine/session.h"
#include "socks5/warm_pool.h"

namespace zelpor::engine {
namespace {

using core::engine_settings;

// The floor, 32 KiB, is both the lowest value socket_buffer_max can be set to and the smallest
// non-zero buffer size; the ceiling, 8 MiB, bounds the maximum alone.
constexpr int32_t kSocketBufferFloor = 32768;
constexpr int32_t kSocketBufferCeiling = 8388608;

// Takes the engine lock (write), bumps the configuration generation and
// runs the rest of the step before releasing it.
template <class F>
void with_configuration_bump(F&& step) {
  // Everything in the step runs with the write lock held, so whoever reads the generations under
  // this lock cannot see the new number before the step has finished. Keep steps short and free of
  // waiting.
  core::engine_generations().with_write_lock([&](core::GenerationSnapshot& generations) {
    // Saturating: at the largest value the counter stays there instead of wrapping to 0, so a
    // generation never appears to go backwards.
    generations.configuration = core::saturating_increment(generations.configuration);
    step();
  });
}

// For setters that have already stored their value outside the lock. They must call this after the
// store, so that the new value is in place when the generation moves.
void bump_configuration() {
  with_configuration_bump([] {});
}

// The flag and the removal of state gathered under the old setting form one locked step. Recovery
// circuits, warm pools, cached resolver answers and host memory are all dropped before the lock is
// released.
void apply_transport_tls(bool enabled) {
  auto& state = attached_engine_state();
  with_configuration_bump([&] {
    engine_settings().tls_enabled.store(enabled, std::memory_order_relaxed);
    core::log_line("Transport TLS enabled: {}", enabled);
    state.learned_cf.clear_recovery_circuits();
    socks5::drain_warm_pools();
    state.learned_net.clear_resolver_cache();
    state.learned_cf.clear_host_memory();
  });
}

// A refused Worker host is cleared, with a warning.
std::string checked_worker_host(std::string host) {
  if (!is_refused_worker_host(host)) return host;
  core::log_warn(
      "SetWorkerHost: refusing Worker host \"{}\": it holds white space, a control character, "
      "\"/\", \"?\" or \"://\"; the Worker host is cleared",
      core::escape_log_text(host));
  // Just the host is emptied. SetWorkerHost still stores the enabled flag as the caller gave it.
  return {};
}

void set_custom_worker(const std::string& host, bool enabled) {
  with_configuration_bump([&] {
    engine_settings().custom_worker_enabled.store(enabled, std::memory_order_relaxed);
    // The remembered upstream host was learned under the previous Worker setting, so it is
    // forgotten in the same step that changes the setting.
    attached_engine_state().core.forget_last_good_upstream_host();
    // Both fields are set inside one write, so a reader under the state's lock finds them equal. A
    // change to one has to be made to the other here too.
    core::cf_proxy_state().write([&](core::CfProxyState& state) {
      state.custom_worker = host;
      state.custom_worker_copy = host;
    });
  });
}

void set_cache_dir(std::string_view path) {
  with_configuration_bump([&] {
    // White space at the ends is dropped: " /data/cache " is stored as "/data/cache", and a blank
    // or null path is stored as the empty text.
    const std::string trimmed(core::trim_white_space(path));
    core::cf_proxy_state().write([&](core::CfProxyState& state) { state.cache_dir = trimmed; });
  });
}

void promote_anycast_candidate(int dc, bool is_media, std::string_view domain) {
  with_configuration_bump([&] {
    cf::domain_balancer().write([&](cf::DomainBalancer& b) { b.set_active_domain(dc, is_media, domain); });
  });
}

// Sizes 1..32767 become 32768; larger ones are capped by socket_buffer_max.
int32_t effective_buffer_size(int32_t requested, int32_t max) {
  // Zero is kept as "no fixed size" and is not raised to the floor. With a maximum of 65536, a
  // request of 0 or -5 gives 0, 1000 gives 32768, 50000 stays 50000 and 100000 gives 65536.
  if (requested <= 0) return 0;
  if (requested < kSocketBufferFloor) return kSocketBufferFloor;
  return std::min(requested, max);
}

// Stops a negative int from turning into a huge unsigned number: -1 becomes 0, not 4294967295.
uint32_t non_negative(int value) { return value < 0 ? 0u : static_cast<uint32_t>(value); }

}  // namespace
}  // namespace zelpor::engine

using namespace zelpor;
using zelpor::core::engine_settings;

ZELPOR_API void SetTransportTls(int enabled) {
  engine::apply_transport_tls(enabled != 0);
  // Runs after apply_transport_tls has released the engine lock, so the rebuild is requested with
  // the new flag already stored and without holding up users of the lock.
  engine::rebuild_standby_pools(true);
}

// The host is decoded and checked before the lock is taken; the pools are rebuilt after it is
// released. Here the rebuild receives the caller's flag, whereas SetTransportTls passes true.
ZELPOR_API void SetWorkerHost(int enabled, const char* host) {
  const bool on = enabled != 0;
  engine::set_custom_worker(engine::checked_worker_host(engine::text_argument(host)), on);
  engine::rebuild_standby_pools(on);
}

ZELPOR_API void SetCacheDir(const char* path) { engine::set_cache_dir(engine::text_argument(path)); }

ZELPOR_API void SetSocks5UplinkMode(int mode) {
  engine::with_configuration_bump([&] {
    // The pools are drained in the same locked step that stores the mode, so both changes belong
    // to one configuration generation. The mode is stored without a range check.
    socks5::drain_warm_pools();
    engine_settings().socks5_uplink_mode.store(mode, std::memory_order_relaxed);
    core::log_line("SetSocks5UplinkMode: mode={}", mode);
  });
}

ZELPOR_API void SetClientHelloSplit(int enabled) {
  // Store first, bump second: whoever notices the new generation then finds the new value. The
  // padding setter below keeps the same order.
  core::set_client_hello_split(enabled != 0);
  engine::bump_configuration();
}

ZELPOR_API void SetTlsRecordPadding(int enabled) {
  core::set_tls_record_padding(enabled != 0);
  engine::bump_configuration();
}
ZELPOR_API int PromoteMtprotoAnycastCandidate(int dc, int is_media, const char* domain) {
  // Both refusals come before the bump, so a refused call leaves the generation and the balancer
  // as they were.
  if (dc < 1 || dc > 5) return 0;
  const std::string decoded = engine::text_argument(domain);
  if (core::trim_white_space(decoded).empty()) return 0;
  engine::promote_anycast_candidate(dc, is_media != 0, decoded);
  core::log_line("MTProto Anycast candidate promoted for DC{}: {}", dc, core::escape_log_text(decoded));
  return 1;
}

ZELPOR_API int SetAwgConfig(const char* ini_text) {
  // Null and empty texts return before the lock is taken and so do not move the generation.
  if (ini_text == nullptr) return -1;
  const std::string text = engine::text_argument(ini_text);
  if (text.empty()) return -1;
  // An empty optional means the profile was loaded. It is declared outside the step so that the
  // result can be logged after the lock is released. The bump precedes the load, so a text that is
  // refused by the loader still moves the generation, although the call returns -1.
  std::optional<std::string> error;
  engine::with_configuration_bump([&] { error = awg::load_awg_config_ini(text); });
  if (error) {
    core::log_error("SetAwgConfig (INI) error: {}", core::escape_log_text(*error));
    return -1;
  }
  return 0;
}

ZELPOR_API void SetAwgConfigParams(const char* endpoint, const char* private_key, const char* public_key,
                                   const char* peer_public_key, const char* ipv4_address, int jc, int jmin,
                                   int jmax, int s1, int s2, int h1, int h2, int h3, int h4) {
  using engine::non_negative;
  using engine::text_argument;
  // Initialized by position: the order must match the fields of AwgConfigParams. Neighbours share
  // a type, so two swapped arguments would still compile. Building it here also keeps the text
  // copies out of the locked step.
  const awg::AwgConfigParams params{text_argument(endpoint),
                                    text_argument(private_key),
                                    text_argument(public_key),
                                    text_argument(peer_public_key),
                                    text_argument(ipv4_address),
                                    non_negative(jc),
                                    non_negative(jmin),
                                    non_negative(jmax),
                                    non_negative(s1),
                                    non_negative(s2),
                                    non_negative(h1),
                                    non_negative(h2),
                                    non_negative(h3),
                                    non_negative(h4)};
  engine::with_configuration_bump([&] { awg::set_awg_config(params); });
}

ZELPOR_API void ApplyAwgWarpPreset(void) {
  engine::with_configuration_bump([] { awg::apply_warp_preset(); });
}

ZELPOR_API void SetMtprotoSecret(const char* secret_hex) {
  // A null pointer leaves the current secret in place; it is not read as the empty text here.
  if (secret_hex == nullptr) return;
  std::string secret = engine::text_argument(secret_hex);
  // A malformed secret is dropped without a log line or a return code. A caller that needs to know
  // can compare with GetMtprotoSecret, allowing for its "dd" prefix.
  if (!engine::is_mtproto_secret(secret)) return;
  core::mtproto_secret().set(std::move(secret));
}

ZELPOR_API void SetSocks5Credentials(const char* username, const char* password) {
  // Name and password are replaced as one value, so a new name is not paired with an old password.
  // Two null pointers store an empty pair.
  core::socks5_credentials().set(
      core::Socks5Credentials{engine::text_argument(username), engine::text_argument(password)});
}

ZELPOR_API void SetSocks5Optimistic(int enabled) {
  engine_settings().socks5_optimistic.store(enabled != 0, std::memory_order_relaxed);
  core::log_line("SetSocks5Optimistic: enabled={}", enabled != 0);
}

ZELPOR_API void SetTcpNoDelay(int enabled) {
  engine_settings().tcp_nodelay.store(enabled != 0, std::memory_order_relaxed);
  core::log_line("SetTcpNoDelay: set to {}", enabled != 0);
}

// Taken by the next dials; the tunnels already open keep their records where
// they are.
ZELPOR_API void SetTlsRecordTakeOver(int enabled) { core::set_tls_record_take_over(enabled != 0); }

ZELPOR_API bool SetMobileConnectLimiter(int enabled) {
  engine_settings().mobile_connect_limiter_enabled.store(enabled != 0, std::memory_order_relaxed);
  return enabled != 0;
}

ZELPOR_API void SetIpv6OnlyNetwork(int ipv6_only) {
  engine_settings().ipv6_only_network.store(ipv6_only != 0, std::memory_order_relaxed);
  core::log_line("SetIpv6OnlyNetwork: ipv6_only={}", ipv6_only != 0);
}

ZELPOR_API void SetSocketProtectCallback(int (*callback)(int socket_fd)) {
  std::optional<core::SocketProtectCallback> stored;
  // A null callback leaves the optional empty, which removes the one stored before. A non-null
  // function has to stay callable for as long as it is stored.
  if (callback != nullptr) stored = core::SocketProtectCallback(callback);
  core::socket_protect_callback().set(std::move(stored));
}

ZELPOR_API int SetMtprotoStandbyPerActiveSlot(int count) {
  const int32_t clamped = std::clamp(count, 1, 4);
  // The value clamped to 1..4 is stored, not the effective one, so the choice survives a change
  // between mobile and other networks. The effective count is worked out below for the log and the
  // caller. A count of 9 is stored and logged as 4.
  engine_settings().mtproto_standby_per_active_slot.store(clamped, std::memory_order_relaxed);
  const bool mobile = core::is_mobile();
  const int32_t effective = core::clamp_standby(clamped, mobile);
  core::log_line("SetMtprotoStandbyPerActiveSlot: requested={} effective={} is_mobile={}", clamped, effective,
                 mobile);
  return effective;
}

ZELPOR_API int SetPoolSize(int pool_size) {
  // Values below 5 are taken as the standby count itself, larger ones are divided by four and
  // capped at 4: 3 gives 3, 8 gives 2, 16 gives 4 and 100 gives 4. Zero and negative values pass
  // through and are raised to 1 by the clamp in SetMtprotoStandbyPerActiveSlot.
  const int mapped = pool_size < 5 ? pool_size : std::min(pool_size / 4, 4);
  const int effective = SetMtprotoStandbyPerActiveSlot(mapped);
  core::log_line("SetPoolSize: requested={} mapped_standby={} effective={}", pool_size, mapped, effective);
  return effective;
}

// Changes the cap alone. Effective sizes already stored are not recalculated here, so set the
// maximum before calling SetSocketBufferSizes.
ZELPOR_API int SetSocketBufferMax(int max_bytes) {
  const int32_t bound = std::clamp(max_bytes, engine::kSocketBufferFloor, engine::kSocketBufferCeiling);
  engine_settings().socket_buffer_max.store(bound, std::memory_order_relaxed);
  return 0;
}

ZELPOR_API int SetSocketBufferSizes(int recv_bytes, int send_bytes) {
  auto& buffers = engine_settings().socket_buffers;
  const int32_t max = engine_settings().socket_buffer_max.load(std::memory_order_relaxed);
  // Requested and effective sizes are kept side by side: a request of 1000 is recorded as 1000
  // with an effective size of 32768. Negative requests are recorded as 0.
  const int32_t requested_recv = std::max(recv_bytes, 0);
  const int32_t requested_send = std::max(send_bytes, 0);
  const int32_t effective_recv = engine::effective_buffer_size(recv_bytes, max);
  const int32_t effective_send = engine::effective_buffer_size(send_bytes, max);
  // Four independent relaxed stores: a concurrent reader may see some new and some old sizes, so
  // nothing may rely on them as one consistent set.
  buffers.requested_recv.store(requested_recv, std::memory_order_relaxed);
  buffers.requested_send.store(requested_send, std::memory_order_relaxed);
  buffers.effective_recv.store(effective_recv, std::memory_order_relaxed);
  buffers.effective_send.store(effective_send, std::memory_order_relaxed);
  // True when neither direction has a fixed size. Sizes of 0 and -5 give true; 0 and 1000 give
  // false, because the second becomes 32768.
  const bool autotune_baseline = effective_recv == 0 && effective_send == 0;
  core::log_line(
      "SetSocketBufferSizes: requested_recv={} requested_send={} effective_recv={} "
      "effective_send={} autotune_baseline={}",
      requested_recv, requested_send, effective_recv, effective_send, autotune_baseline);
  return 0;
}

ZELPOR_API void SetBatteryQoSLevel(int level) {
  // Out-of-range levels are pulled to the nearest end: -3 becomes 0 and 7 becomes 2.
  const int stored = std::clamp(level, 0, 2);
  core::set_battery_qos_level(stored);
  core::log_line("SetBatteryQoSLevel: set to {}", stored);
  // Wakes the session after the store, so that it finds the new level when it runs.
  awg::wake_active_session();
}

ZELPOR_API void SetAwgPersistentKeepalive(int seconds) {
  // The interval is the low 16 bits; the profile treats an interval of 0
  // (65536, 131072, ...) as off.
  const auto interval = static_cast<uint16_t>(static_cast<uint32_t>(seconds) & 0xFFFFu);
  awg::set_awg_persistent_keepalive(seconds > 0, interval);
}

// The mode is passed on unchecked and the result is 0 for every value, so the return code says
// nothing about whether the mode is known.
ZELPOR_API int SetVpnUplinkMode(int mode) {
  awg::set_vpn_uplink_mode(mode);
  return 0;
}

ZELPOR_API int SetNetworkProfileJson(const char* profile_json) {
  auto result = engine::parse_network_profile(engine::text_argument(profile_json));
  if (!result.ok()) {
    // The error is escaped like other text that can stem from the caller's input, so it cannot
    // break up the log line.
    core::log_error("SetNetworkProfileJson error: {}", core::escape_log_text(result.error()));
    return -1;
  }
  return 0;
}

ZELPOR_API void SetNetworkGeneration(int64_t generation) {
  // Zero and negative values are ignored. Without the test, -1 would be cast to the largest
  // uint64_t, a generation that no later one could exceed.
  if (generation > 0) engine::apply_profile_generation(static_cast<uint64_t>(generation));
}

ZELPOR_API void SetCellularTransport(int cellular) { engine::apply_profile_cellular(cellular != 0); }

ZELPOR_API void ResetNetworkSocketsExternal(void) {
  engine::ResetNetworkSockets("external/network-generation reset");
}
