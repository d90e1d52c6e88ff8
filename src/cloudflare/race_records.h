// The bookkeeping of a proxy-domain race that must not outlive a change of
// the engine generations: each runs under the read side of the engine lock,
// and only while the caller's snapshot is still current.
#pragma once

#include <string_view>

#include "cloudflare/cooldowns.h"
#include "core/generations.h"
#include "ws/connection_error.h"
#include "ws/ws_stream.h"

namespace zelpor::cf {

// Starts or extends the rate-limit cooldown of `host` for the scope after
// a rejected upgrade; false when the generations moved and nothing was
// recorded.
bool record_rate_limit_guarded(const core::GenerationSnapshot& snapshot, std::string_view host,
                               CooldownScope scope, const ws::ConnectionError& error);

// A domain won the race: clears the host's cooldown for the scope, records
// the node behind the tunnel's address as good and makes the domain the
// DC target's active domain; false when the generations moved and nothing
// was recorded.
bool record_race_success_guarded(const core::GenerationSnapshot& snapshot, std::string_view host,
                                 CooldownScope scope, const ws::WsStreamPtr& stream, int dc, bool is_media);

}  // namespace zelpor::cf
