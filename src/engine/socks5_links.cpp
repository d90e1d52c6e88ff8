#include "engine/socks5_links.h"

#include "core/services.h"
#include "socks5/warm_pool.h"

namespace zelpor::engine {

void install_socks5_links() {
  static const core::Socks5Services table{
      .drain_warm_pools = socks5::drain_warm_pools,
      .warm_pool_status_json = [] { return socks5::write_warm_pool_status_json(socks5::warm_pool_status()); },
  };
  core::install_socks5_services(table);
}

}  // namespace zelpor::engine
