// The two forms of relay target the front ends dial (a proxy-domain host of
// the anycast CDN route and the user's Worker), the test of the upgrade
// answers after which a relay host cools down, and the dial that gives way
// to a shutdown signal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloudflare/dial.h"
#include "net/budget.h"
#include "runtime/cancel.h"
#include "runtime/task.h"
#include "ws/connection_error.h"

namespace zelpor::cf {

// A relay host and the path of its upgrade request, handed as they are to
// the Cloudflare dial.
struct UplinkTarget {
  std::string host;
  std::string path;
};

inline constexpr uint16_t kDefaultDcPort = 443;

// "/apiws?dst={dst}&dc={dc}&media={0|1}&sid={16 hex}", with "&port={port}"
// after it when the port is not 443.
std::string worker_path(std::string_view dst, int dc, bool media, uint64_t session_id,
                        uint16_t port = kDefaultDcPort);
// A fresh random session id for every Worker dial.
uint64_t new_session_id() noexcept;

// "kws{dc}.{domain}" on "/apiws": the media flag is part of neither.
UplinkTarget anycast_target(int remapped_dc, std::string_view domain);

// True only for a rejected upgrade answered with 429, 500, 502, 503, 504 or
// 520..524.
bool is_retryable_status(const ws::ConnectionError& error) noexcept;

// One budgeted Cloudflare dial of `host` on `path`, raced against the
// shutdown signal: nullopt when the signal fires first (the dial is
// dropped), else the dial's outcome (the open tunnel with the address it
// went through, or the error).
rt::Task<std::optional<CfDialOutcome>> dial_or_shutdown(rt::CancellationToken shutdown, std::string host,
                                                        std::string path, double timeout_secs,
                                                        net::DialFlowClass cls);

}  // namespace zelpor::cf
