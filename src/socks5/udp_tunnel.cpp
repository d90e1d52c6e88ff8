#include "socks5/udp_tunnel.h"

namespace zelpor::socks5 {

rt::Task<std::shared_ptr<TunnelFlow>> acquire_udp_tunnel_flow(std::string target, net::RouteIntentLease lease,
                                                              rt::CancellationToken cancel) {
  (void)target;
  (void)lease;
  (void)cancel;
  // This build has no user-space tunnel yet: no flow can be had.
  co_return nullptr;
}

}  // namespace zelpor::socks5
