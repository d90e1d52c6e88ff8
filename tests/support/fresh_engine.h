// The one fixture for tests that use engine-wide state: before each test
// the engine is brought back to the state it had at load, so that no test
// sees what an earlier one left and the tests of a program pass in any
// order, also all in one process.
//
// A test linked with the engine gets a fresh engine from one call
// (engine::make_fresh_engine): it stops the session, the VPN task and the
// AmneziaWG tunnel and attaches a new owner of the engine's state.
//
// A test that drives the shared library (ZELPOR_TEST_THROUGH_SHARED_LIBRARY)
// sees only its C interface, which has no such call: it sets back, one call
// at a time, what the interface can set back. Left as they are there: the
// generations (they only grow), the supervisor's generation and trace, the
// session counters (only a stop of a running session zeroes them), the
// MTProto secret (the per-process default cannot come back), the AmneziaWG
// profile's endpoint, keys and address (no call of the interface sets them
// back; its keepalive, uplink mode and WARP preset are, the running tunnel
// and the VPN task end, and the AmneziaWG circuit breaker closes), the
// AmneziaWG handshake and byte counters, the VPN task's last error and the
// last error (that start leaves its own text there).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/c_api.h"
#include "engine/session_api.h"
#ifndef ZELPOR_TEST_THROUGH_SHARED_LIBRARY
#include "core/runtime.h"
#include "engine/engine_state.h"
#endif
#include "support/stderr_capture.h"

namespace zelpor::test {

// The default network profile as GetNetworkProfileJson writes it, under the
// given generation.
inline std::string default_profile_json(uint64_t generation) {
  return R"({"schema_version":1,"generation":)" + std::to_string(generation) +
         R"(,"validated":false,"suspended":true,"metered":false,)"
         R"("roaming":false,"congested":false,"transport":"NONE","cellular":false,"wifi":false,)"
         R"("estimated_down_kbps":0,"estimated_up_kbps":0,"screen_on":true,"power_save_mode":false,)"
         R"("power_mode":"ACTIVE","transport_sli":{"measured_at_ms":0,"smoothed_rtt_ms":-1,)"
         R"("jitter_ms":0,"success_rate_percent":100,"downstream_bps":0,"upstream_bps":0,)"
         R"("bufferbloat_ms":0},"happy_eyeballs_delay_ms":0,"ip_family_preference":"IPV4_ONLY",)"
         R"("websocket_keep_alive_seconds":60})";
}

// The generation of the installed network profile.
inline uint64_t installed_network_generation() {
  char* text = GetNetworkProfileJson();
  const std::string profile(text);
  FreeEngineString(text);
  const std::string key = "\"generation\":";
  const size_t at = profile.find(key);
  return at == std::string::npos ? 1 : std::strtoull(profile.c_str() + at + key.size(), nullptr, 10);
}

// Installs a profile with this WebSocket keep-alive under the current
// network generation, quietly; true when it was taken.
inline bool install_keep_alive_seconds(uint64_t seconds) {
  StderrCapture quiet;
  const std::string profile = "{\"generation\":" + std::to_string(installed_network_generation()) +
                              ",\"websocket_keep_alive_seconds\":" + std::to_string(seconds) + "}";
  return SetNetworkProfileJson(profile.c_str()) == 0;
}

// Installs the default profile under a new network generation; returns it.
inline uint64_t install_default_profile_with_new_generation() {
  const uint64_t generation = installed_network_generation() + 1;
  SetNetworkProfileJson(("{\"generation\":" + std::to_string(generation) + "}").c_str());
  return generation;
}

#ifndef ZELPOR_TEST_THROUGH_SHARED_LIBRARY
inline void reset_engine_state() {
  StderrCapture quiet;  // the reset's own lines are not the test's
  engine::make_fresh_engine();
  // The runtime outlives every engine; built here, its one line is the
  // reset's, not the test's.
  (void)core::engine_runtime();
}
#else
inline void reset_engine_state() {
  StderrCapture quiet;  // the reset's own lines are not the test's
  StopProxy();
  StopVpn();
  SetVpnUplinkMode(0);
  SetAwgPersistentKeepalive(20);
  ApplyAwgWarpPreset();
  ResetAwgTunnel();  // closes the circuit breaker and drops the running tunnel
  // Both starts fail at the listen address after their resets.
  StartProxy("", 0, "", "", 0);
  StartSocks5Proxy("", 0, 0);

  SetTransportTls(0);  // also empties the sticky winners, circuits, resolver and Cloudflare caches
  SetWorkerHost(1, "");
  SetCacheDir("");
  SetSocks5UplinkMode(0);
  SetClientHelloSplit(1);
  SetTlsRecordPadding(1);
  SetSocks5Credentials("", "");
  SetSocks5Optimistic(1);
  SetTcpNoDelay(0);
  SetMobileConnectLimiter(0);
  SetIpv6OnlyNetwork(0);
  SetMtprotoStandbyPerActiveSlot(2);
  SetSocketBufferMax(2097152);
  SetSocketBufferSizes(0, 0);
  SetBatteryQoSLevel(0);
  SetSocketProtectCallback(nullptr);

  install_default_profile_with_new_generation();
  SetRouteTrustPolicy(0, 0);
  SetRouteIntent(0);
  ResetRouteSupervisor();
  ResetNetworkSocketsExternal();
}
#endif

class FreshEngine : public ::testing::Test {
 protected:
  void SetUp() override { reset_engine_state(); }
};

}  // namespace zelpor::test
