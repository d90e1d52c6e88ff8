// The one fixture for tests that use engine-wide state: before each test
// the engine is brought back to the state it had at load, so that no test
// sees what an earlier one left and the tests of a program pass in any
// order.
//
// A test linked with the engine gets a fresh engine from one call
// (engine::make_fresh_engine): it stops the session, the VPN task and the
// AmneziaWG tunnel and attaches a new owner of the engine's state.
//
// A test that drives the shared library (ZELPOR_TEST_THROUGH_SHARED_LIBRARY)
// sees only its C interface, which has no such call; but a freshly loaded
// library is a fresh engine. Such a test runs in a process of its own (CTest
// starts each test case so, and run_each_test_in_own_process, the main of
// those programs, does when one is run by hand), and the fixture checks
// that it is the first test of its process.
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
// Fails the test unless it is the first of its process.
inline void reset_engine_state() {
  static int tests_in_process = 0;
  ASSERT_EQ(++tests_in_process, 1) << "a test of the shared library needs a process of its own: run it "
                                      "through CTest or with one test selected";
}
#endif

class FreshEngine : public ::testing::Test {
 protected:
  void SetUp() override { reset_engine_state(); }
};

}  // namespace zelpor::test
