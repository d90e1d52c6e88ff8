// Texts crossing the embedding interface: arguments are copied and decoded
// (null reads as empty, invalid UTF-8 replaced); results are handed out as
// fresh allocations that the caller releases with FreeEngineString.
#pragma once

#include <string>
#include <string_view>

namespace zelpor::engine {

// The argument as UTF-8; a null pointer is the empty text.
std::string text_argument(const char* text);

// A fresh NUL-terminated copy (malloc); a text holding a NUL byte is handed
// out as `instead_of_nul` (the empty text unless a caller says otherwise).
// Never null.
char* hand_out_text(std::string_view text, std::string_view instead_of_nul = {});

// Exactly 32 hexadecimal digits, either letter case: the only MTProto
// secret that SetMtprotoSecret and StartProxy store.
bool is_mtproto_secret(std::string_view text);

// A Worker host goes into the relay's upgrade request as it is: white
// space, control characters, "/" and "?" (and so "://") would let it add
// request lines or change the path. SetWorkerHost refuses such a host, and
// so does the command line. The text is UTF-8 as decoded.
bool is_refused_worker_host(std::string_view host);

}  // namespace zelpor::engine
