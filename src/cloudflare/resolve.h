// Resolution of Cloudflare relay hosts: the 300 s cache, one shared lookup
// per host and engine generations, a 1.5 s deadline, and the fixed anycast
// fallback addresses for Cloudflare hosts or when the lookup gives nothing.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cloudflare/host_memory.h"
#include "net/dns.h"
#include "runtime/task.h"

namespace zelpor::cf {

inline constexpr std::chrono::milliseconds kCfLookupDeadline{1500};

// The host's addresses in the profile's family order; possibly empty, never
// an error.
rt::Task<std::vector<IpAddress>> resolve_cf_domain(std::string host);

// Replaces the operating system's lookup used by resolve_cf_domain (nullptr
// restores it). For tests; the lookup must outlive its use.
void set_cf_system_lookup(net::SystemLookup* lookup) noexcept;

}  // namespace zelpor::cf
