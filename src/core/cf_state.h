// The Cloudflare proxy state: the Worker host, the installed list of
// Cloudflare proxy domains and the cache directory, behind one
// reader/writer lock. Lock order: the engine lock, then this lock, then the
// domain balancer's lock.
#pragma once

#include <string>
#include <vector>

#include "core/state.h"

namespace zelpor::core {

// The Worker host exactly as SetWorkerHost stored it (and its second copy),
// the active proxy domain list (lower case, no duplicates) and the trimmed
// cache directory.
struct CfProxyState {
  std::string custom_worker;
  std::string custom_worker_copy;
  std::vector<std::string> domains;
  std::string cache_dir;
};
Guarded<CfProxyState>& cf_proxy_state();

// The Worker host trimmed of white space at both ends (empty when none).
std::string custom_worker();

}  // namespace zelpor::core
