/*
 * Builds the dial target and chooses the dial time-out of a session's Worker uplink, from a
 * remapped DC and the network profile.
 */
#include "mtproto/uplinks.h"

#include <algorithm>

#include "core/network_profile.h"
#include "core/text.h"
#include "core/tuning.h"
#include "frontend/dc_tables.h"

namespace zelpor::mtproto {

cf::UplinkTarget worker_target(std::string_view worker_host, int remapped_dc, bool media) {
  return cf::UplinkTarget{
      std::string(core::trim_white_space(worker_host)),
      cf::worker_path(frontend::worker_dc_address(remapped_dc), remapped_dc, media, cf::new_session_id())};
}

double worker_dial_timeout_secs() {
  const double keepalive = core::profile_keepalive_secs();
  // A keep-alive of 10 s gives 4.2 s on mobile and 5.0 s elsewhere.
  return core::is_mobile() ? std::clamp(keepalive, 3.2, 4.2) : std::clamp(keepalive, 3.5, 5.0);
}

}  // namespace zelpor::mtproto
