// UTF-8 helpers for texts that cross the embedding interface and the command
// line: invalid sequences become U+FFFD, white space is Unicode White_Space.
#pragma once

#include <string>
#include <string_view>

namespace zelpor::engine {

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Reads a C text argument: a null pointer is the empty text; invalid UTF-8
// is replaced.
std::string c_text(const char* text);

bool is_unicode_whitespace(char32_t c) noexcept;
// True when the text holds any Unicode white-space character (invalid bytes
// count as none).
bool contains_unicode_whitespace(std::string_view text);
// Removes Unicode white space at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace zelpor::engine
