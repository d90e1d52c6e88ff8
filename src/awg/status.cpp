#include "awg/status.h"

#include <fmt/format.h>

#include "awg/log_forms.h"
#include "awg/profile.h"

namespace zelpor::awg {

std::string awg_status_line() {
  return awg_config().read([](const AwgConfig& c) {
    const AwgObfuscation& o = c.obfuscation;
    return fmt::format("profile='{}' ep={} fallbacks={} ipv4={} jc={} s1={} s2={} h1={} ka={}",
                       c.profile_name, c.endpoint, c.fallback_endpoints.size(),
                       format_ipv4(c.ipv4_address), o.jc, o.s1, o.s2, o.h1,
                       some_or_none(c.persistent_keepalive));
  });
}

// No AmneziaWG session is dialled in this engine: no initiation is sent, no
// response or byte received, and the breaker never opens.
AwgStatusSnapshot awg_status_snapshot() {
  AwgStatusSnapshot snapshot;
  snapshot.endpoint = awg_config().read([](const AwgConfig& c) { return c.endpoint; });
  return snapshot;
}

}  // namespace zelpor::awg
