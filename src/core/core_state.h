// The control layer's part of the engine's state: the generations, the
// settings and values the embedding interface sets and reads back, the
// installed network profile, the counters and the TLS statistics. The
// engine's owner holds it and attaches it (core/attached_part.h); the
// accessors of state.h, settings.h, network_profile.h, counters.h and
// tls_stats.h read it through core_state().
//
// The resets it offers the engine's lifecycle steps: the last error and
// the VPN's last error cleared, the DC host map emptied, the last good
// upstream host forgotten, the TLS host statistics cleared; the session
// counters reset through `counters`. Each takes only the lock of what it
// resets.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/attached_part.h"
#include "core/counters.h"
#include "core/generations.h"
#include "core/network_profile.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/tls_stats.h"

namespace zelpor::core {

struct CoreState {
  static constexpr std::string_view kPartName = "core state";

  EngineGenerations generations;
  EngineSettings settings;
  Guarded<CfProxyState> cf_proxy;
  Guarded<std::string> mtproto_secret{default_mtproto_secret()};
  Guarded<Socks5Credentials> socks5_credentials;
  Guarded<std::map<int, std::string>> dc_host_map;
  Guarded<std::optional<std::string>> last_error;
  Guarded<std::optional<std::string>> vpn_last_error;
  VpnFlags vpn_flags;
  Guarded<std::string> last_good_upstream_host;
  Guarded<std::optional<SocketProtectCallback>> socket_protect_callback;
  std::atomic<int> battery_qos_level{0};
  Guarded<NetworkProfile> network_profile{default_network_profile()};
  std::atomic<bool> is_mobile{false};
  EngineCounters counters;
  TlsStatsStore tls_stats;

  void clear_last_error();
  void clear_vpn_last_error();
  void clear_dc_host_map();
  void forget_last_good_upstream_host();
  // Every host's TLS handshake record forgotten (a proxy session starts or
  // stops).
  void clear_tls_host_stats();
};

inline CoreState& core_state() noexcept { return attach_point<CoreState>().get(); }

}  // namespace zelpor::core
