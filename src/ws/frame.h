// WebSocket framing (client side): building masked frames and reading frame
// headers. All multi-byte numbers on the wire are big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zelpor::ws {

inline constexpr uint8_t kOpContinuation = 0x0;
inline constexpr uint8_t kOpText = 0x1;
inline constexpr uint8_t kOpBinary = 0x2;
inline constexpr uint8_t kOpClose = 0x8;
inline constexpr uint8_t kOpPing = 0x9;
inline constexpr uint8_t kOpPong = 0xA;

// Largest payload of one frame and of one reassembled message.
inline constexpr std::size_t kMaxFramePayload = 16777216;
// Largest frame header: 2 bytes, 8 bytes of length, 4 bytes of masking key.
inline constexpr std::size_t kMaxFrameHeader = 14;

using MaskKey = std::array<uint8_t, 4>;

// Header size for a payload of `length` bytes (shortest length form).
constexpr std::size_t ws_frame_header_size(std::size_t length, bool masked) noexcept {
  return 2 + (length > 65535 ? 8 : length >= 126 ? 2 : 0) + (masked ? 4 : 0);
}

// A fresh masking key from the thread's random generator.
MaskKey draw_mask_key() noexcept;

// Writes the frame header into `out` (room for kMaxFrameHeader bytes) and
// returns its size. The key is written when `key` is given.
std::size_t encode_ws_frame_header(uint8_t* out, uint8_t opcode, std::size_t length, bool fin,
                                   const MaskKey* key) noexcept;

// dst[i] = src[i] ^ key[(offset + i) % 4]; dst may equal src.
void mask_copy(uint8_t* dst, const uint8_t* src, std::size_t n, const MaskKey& key,
               std::size_t offset = 0) noexcept;

// One frame in one newly allocated buffer of exactly header plus payload
// size; masked frames get a fresh key each.
std::vector<uint8_t> build_ws_frame(uint8_t opcode, std::span<const uint8_t> payload, bool masked, bool fin);

// A frame header as read from the wire.
struct FrameHeader {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  uint64_t length = 0;
  MaskKey key{};
  std::size_t header_size = 0;
};

// Parses a header from the start of `bytes`; nullopt when more bytes are
// needed. Reserved bits are ignored.
std::optional<FrameHeader> parse_ws_frame_header(std::span<const uint8_t> bytes) noexcept;

}  // namespace zelpor::ws
