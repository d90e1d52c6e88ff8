// Hands the control layer the Cloudflare operations it calls (setters,
// getters, the network-profile install). Call once at engine start-up.
#pragma once

namespace zelpor::cf {

void install_engine_services();

}  // namespace zelpor::cf
