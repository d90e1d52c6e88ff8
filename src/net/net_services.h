// Hands the control layer what it calls in the network intelligence (the
// resolver-cache clear of the transport-TLS setter, the dial-budget
// generation of the network-profile install). Called once at start-up.
#pragma once

namespace zelpor::net {

void install_net_services() noexcept;

}  // namespace zelpor::net
