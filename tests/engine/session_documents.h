// The documents of a running session through the embedding interface,
// parsed: the engine statistics and the SOCKS5 warm pools.
#pragma once

#include <nlohmann/json.hpp>

#include "engine/c_api.h"
#include "engine/engine_text.h"

namespace zelpor::test {

inline nlohmann::json stats_document() { return nlohmann::json::parse(take(GetStatsJson())); }
inline nlohmann::json warm_pool_document() { return nlohmann::json::parse(take(GetSocks5WarmPoolJson())); }

}  // namespace zelpor::test
