// The TCP connect probe over a resolved address list: each address in
// turn, each with the whole time-out, until one accepts or the call's
// deadline passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "net/dns.h"
#include "net/probe_results.h"
#include "runtime/task.h"

namespace zelpor::net {

// Connects to port on each address in order, each attempt bounded by the
// time-out and by `deadline`. Success: ok, the connect time and the
// address text (RFC 5952 for IPv6, no port). Failure: the last attempt's
// error ("Connection timeout" for an attempt that did not complete in time
// or an address the deadline left no time for, else the socket error's
// text); an empty list gives "Host resolution failed".
rt::Task<TcpProbeOutcome> probe_tcp_addresses(AddressList addresses, uint16_t port, uint64_t timeout_ms,
                                              std::chrono::steady_clock::time_point deadline);

// The probe of a host resolved by the system resolver (an address literal
// resolves to itself, filtered by the profile's family preference).
rt::Task<TcpProbeOutcome> probe_tcp_system_host(std::string host, uint16_t port, uint64_t timeout_ms,
                                                std::chrono::steady_clock::time_point deadline);

}  // namespace zelpor::net
