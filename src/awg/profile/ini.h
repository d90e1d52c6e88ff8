// The AmneziaWG profile in INI form: an [Interface] section for the
// engine's side and exactly one [Peer]. Only what a user-space client can
// honour is accepted: routing directives and hooks are refused, and the
// settings of an operating-system interface (DNS, allowed IPs) are read,
// logged and not used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "awg/profile/profile.h"
#include "runtime/result.h"

namespace zelpor::awg {

// The complete profile, or one error text naming the offending line. Logs
// the validation and WARP warnings; touches no engine state except the
// <c> counter of the I1 grammar.
rt::Result<AwgConfig, std::string> parse_ini(std::string_view text);

// Parses and, on success, installs the profile as `awg_config`, logs it and
// drops the running tunnel. The error text when the text is refused (the
// profile then stays as it was).
std::optional<std::string> load_awg_config_ini(std::string_view text);

}  // namespace zelpor::awg
