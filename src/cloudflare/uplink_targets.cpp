/*
 * Builds the host and path strings for a relay dial, picks out the upgrade rejections that count
 * as retryable, and runs a dial that a shutdown signal can end early.
 */
#include "cloudflare/uplink_targets.h"

#include <fmt/format.h>

#include "core/random.h"
#include "ws/handshake.h"

namespace zelpor::cf {

std::string worker_path(std::string_view dst, int dc, bool media, uint64_t session_id, uint16_t port) {
  // The session id is zero-padded to a constant width: 0xab is written as 00000000000000ab.
  std::string path = fmt::format("{}?dst={}&dc={}&media={}&sid={:016x}", ws::kRelayPath, dst, dc,
                                 media ? "1" : "0", session_id);
  if (port != kDefaultDcPort) path += fmt::format("&port={}", port);
  return path;
}

uint64_t new_session_id() noexcept { return core::thread_random_u64(); }

UplinkTarget anycast_target(int remapped_dc, std::string_view domain) {
  return UplinkTarget{fmt::format("kws{}.{}", remapped_dc, domain), std::string(ws::kRelayPath)};
}

bool is_retryable_status(const ws::ConnectionError& error) noexcept {
  const auto* rejected = error.as_handshake();
  // An error that is not a rejected handshake has no status to judge, so it is not retryable.
  if (!rejected) return false;
  switch (rejected->status_code) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 520:
    case 521:
    case 522:
    case 523:
    case 524:
      return true;
    default:
      return false;
  }
}

rt::Task<std::optional<CfDialOutcome>> dial_or_shutdown(rt::CancellationToken shutdown, std::string host,
                                                        std::string path, double timeout_secs,
                                                        net::DialFlowClass cls) {
  if (shutdown.is_cancelled()) co_return std::nullopt;
  auto dial = dial_cf_budgeted(std::move(host), std::move(path), timeout_secs, shutdown, cls);
  auto dialed = co_await rt::run_until_cancelled(shutdown, std::move(dial));
  // Empty here means the signal won; a dial that failed by itself still returns an outcome, which
  // holds its error.
  if (!dialed) co_return std::nullopt;
  co_return std::move(*dialed);
}

}  // namespace zelpor::cf
