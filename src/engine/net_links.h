// Connects the network intelligence with the engine around it: the control
// layer's calls into it (resolver-cache clear, dial-budget generation) and
// its recovery effects on the Cloudflare uplinks' hosts (forgotten
// resolutions, recovery circuits). Called once at engine start-up.
#pragma once

namespace zelpor::engine {

void install_network_intelligence_links();

}  // namespace zelpor::engine
