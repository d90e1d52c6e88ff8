// The tg:// links the copy button puts on the clipboard.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "launch.h"

namespace zelpor::panel {

// RFC 3986 percent-encoding of a query value: the UTF-8 bytes of every
// character outside the unreserved set become %XX (upper-case hex).
std::wstring percent_encode(std::wstring_view value);

// tg://proxy for MTProto (refused without a valid secret) or tg://socks for
// SOCKS5, for the local proxy on 127.0.0.1. The link carries the same port,
// login and password the engine is started with.
std::variant<std::wstring, Refusal> tg_link(const PanelFields& fields);

}  // namespace zelpor::panel
