/*
 * Builds the host and path of an uplink's upgrade request, and runs dial and timer waits that a
 * shutdown can cut short. A Worker target carries the DC and media flag in its query, while an
 * anycast target names the DC in its host. Either pair goes to dial_or_shutdown, whose failed
 * outcome holds an error that is_retryable_status can sort.
 */
#include "mtproto/uplink_targets.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/domain_key.h"
#include "core/network_profile.h"
#include "core/text.h"
#include "core/tuning.h"
#include "mtproto/crypto.h"

namespace zelpor::mtproto {

// DC 2 has no case of its own and shares the default with unknown numbers. The view refers to a
// literal, so it never dangles.
std::string_view worker_dc_address(int dc) noexcept {
  switch (dc) {
    case 1: return "149.154.175.50";
    case 3: return "149.154.175.100";
    case 4: return "149.154.167.91";
    case 5: return "149.154.171.5";
    case 203: return "91.105.192.100";
    default: return "149.154.167.51";
  }
}

// DC 4 with media and id 255 ends in "dc=4&media=1&sid=00000000000000ff"; an unknown DC keeps its
// number beside the default address.
std::string worker_path(int remapped_dc, bool media, uint64_t session_id) {
  return fmt::format("/apiws?dst={}&dc={}&media={}&sid={:016x}", worker_dc_address(remapped_dc), remapped_dc,
                     media ? "1" : "0", session_id);
}

uint64_t random_session_id() {
  uint64_t id = 0;
  fill_random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&id), sizeof id));
  return id;
}

// A keep-alive of 3.3 stays 3.3 on mobile but becomes 3.5 elsewhere; 10 becomes 4.2 or 5.0.
double worker_dial_timeout_secs() {
  const double keepalive = core::profile_keepalive_secs();
  return core::is_mobile() ? std::clamp(keepalive, 3.2, 4.2) : std::clamp(keepalive, 3.5, 5.0);
}

UplinkTarget anycast_target(int remapped_dc, std::string_view domain) {
  return UplinkTarget{fmt::format("kws{}.{}", remapped_dc, domain), std::string(ANYCAST_PATH)};
}

UplinkTarget worker_target(std::string_view worker_host, int remapped_dc, bool media) {
  return UplinkTarget{std::string(core::trim_white_space(worker_host)),
                      worker_path(remapped_dc, media, random_session_id())};
}

bool is_retryable_status(const ws::ConnectionError& error) noexcept {
  // Errors without an upgrade answer have no status to judge, so they count as not retryable.
  const auto* rejected = error.as_handshake();
  if (!rejected) return false;
  switch (rejected->status_code) {
    case 429: case 500: case 502: case 503: case 504:
    case 520: case 521: case 522: case 523: case 524:
      return true;
    default:
      return false;
  }
}

rt::Task<std::optional<cf::CfDialOutcome>> dial_or_shutdown(rt::CancellationToken shutdown, std::string host,
                                                           std::string path, double timeout_secs,
                                                           net::DialFlowClass cls) {
  if (shutdown.is_cancelled()) co_return std::nullopt;
  auto dial = cf::dial_cf_budgeted(std::move(host), std::move(path), timeout_secs, shutdown, cls);
  auto dialed = co_await rt::run_until_cancelled(shutdown, std::move(dial));
  // Empty here means shutdown only; a failed dial still arrives as an outcome.
  if (!dialed) co_return std::nullopt;
  co_return std::move(*dialed);
}

// The timer is borrowed, so it must outlive the returned task.
rt::Task<TickOutcome> tick_or_shutdown(rt::CancellationToken shutdown, rt::Interval& timer) {
  auto tick = timer.tick();
  auto ticked = co_await rt::run_until_cancelled(std::move(shutdown), std::move(tick));
  co_return ticked ? TickOutcome::Tick : TickOutcome::Shutdown;
}

}  // namespace zelpor::mtproto
