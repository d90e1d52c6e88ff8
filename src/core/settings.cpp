/*
 * Reaches the settings held in core_state() and changes three of the TLS switches. Those setters
 * store with relaxed order, which keeps the flag itself whole but orders no other data.
 */
#include "core/settings.h"

#include <algorithm>

#include "core/core_state.h"
#include "core/log.h"
#include "core/text.h"

namespace zelpor::core {

EngineSettings& engine_settings() { return core_state().settings; }

Guarded<CfProxyState>& cf_proxy_state() { return core_state().cf_proxy; }

std::string custom_worker() {
  // The trimmed text becomes a string of its own inside the callback, while the read lock still
  // guards the characters it comes from.
  return cf_proxy_state().read(
      [](const CfProxyState& s) { return std::string(trim_white_space(s.custom_worker)); });
}

// On mobile the count is ignored, so 4 gives 1; otherwise 0 gives 1 and 9 gives 4.
int32_t clamp_standby(int32_t count, bool mobile) noexcept {
  return mobile ? 1 : std::clamp<int32_t>(count, 1, 4);
}

void set_client_hello_split(bool enabled) {
  engine_settings().client_hello_split_enabled.store(enabled, std::memory_order_relaxed);
  log_line("TLS ClientHello TCP segmentation (split) enabled: {}", enabled);
}

void set_tls_record_padding(bool enabled) {
  engine_settings().tls_record_padding_enabled.store(enabled, std::memory_order_relaxed);
  log_line("TLS record padding & packet size randomization enabled: {}", enabled);
}

void set_tls_record_take_over(bool enabled) {
  engine_settings().tls_record_take_over_enabled.store(enabled, std::memory_order_relaxed);
  log_line("TLS record take-over enabled: {}", enabled);
}

}  // namespace zelpor::core
