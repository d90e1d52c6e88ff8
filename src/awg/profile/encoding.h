// Decoders for the texts of an AmneziaWG profile: standard Base64 (keys,
// Reserved bytes) and hexadecimal (I1 bytes), each failing with its
// decoder message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace zelpor::awg {

// Standard alphabet with canonical "=" padding; the spare low bits of the
// last symbol must be zero. Messages: "Invalid symbol {}, offset {}.",
// "Invalid input length: {}", "Invalid last symbol {}, offset {}.",
// "Invalid padding".
rt::Result<std::vector<uint8_t>, std::string> decode_base64(std::string_view text);

// Pairs of hexadecimal digits of either case. Messages: "Odd number of
// digits", "Invalid character {} at position {}" (the character between
// single quotes, the position from 0).
rt::Result<std::vector<uint8_t>, std::string> decode_hex(std::string_view text);

}  // namespace zelpor::awg
