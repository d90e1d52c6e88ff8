/*
 * Serves the Cloudflare proxy state from one heap object that is never destroyed, so references to
 * it stay valid.
 */
#include "core/cf_state.h"

#include "core/domain_key.h"

namespace zelpor::core {

Guarded<CfProxyState>& cf_proxy_state() {
  static auto* state = new Guarded<CfProxyState>();
  return *state;
}

std::string custom_worker() {
  return cf_proxy_state().read(
      [](const CfProxyState& s) { return std::string(trim_white_space(s.custom_worker)); });
}

}  // namespace zelpor::core
