// The Cloudflare proxy state: the user's Worker host, the installed list of
// Cloudflare proxy domains and the cache directory, behind one
// reader/writer lock. Lock order: the engine lock, then this lock, then the
// domain balancer's lock.
#pragma once

#include <string>
#include <vector>

#include "core/state.h"

namespace zelpor::core {

struct CfProxyState {
  // The Worker host exactly as the worker setter stored it (readers trim).
  std::string custom_worker;
  // The stored Worker setting, a second copy written by the same setter.
  std::string custom_worker_setting;
  // Installed Cloudflare proxy host names: lower case, no duplicates, empty
  // until the first load of the domain cache.
  std::vector<std::string> domains;
  // Cache directory, trimmed; empty means none.
  std::string cache_dir;
};

Guarded<CfProxyState>& cf_proxy_state();

// The configured Worker host, copied under the read lock and trimmed.
std::string configured_worker_host();

}  // namespace zelpor::core
