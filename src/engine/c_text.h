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

}  // namespace zelpor::engine
