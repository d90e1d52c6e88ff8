/*
 * Builds WebSocket frames in memory and decodes frame headers for the reader. A frame is built by
 * sizing the buffer first, encoding the header at its start, then copying or masking the payload
 * in behind it. The size computed up front must match what the encoder writes, so both switch
 * length forms at the same limits.
 */
#include "ws/frame.h"

#include <cstring>

#include "core/byte_order.h"
#include "core/random.h"

namespace zelpor::ws {

MaskKey draw_mask_key() noexcept {
  uint32_t word = static_cast<uint32_t>(core::thread_random_u64());
  MaskKey key;
  std::memcpy(key.data(), &word, 4);
  return key;
}

std::size_t encode_ws_frame_header(uint8_t* out, uint8_t opcode, std::size_t length, bool fin,
                                   const MaskKey* key) noexcept {
  std::size_t pos = 0;
  out[pos++] = static_cast<uint8_t>((fin ? 0x80 : 0x00) | (opcode & 0x0F));
  const uint8_t mask_bit = key ? 0x80 : 0x00;
  // A masked 300-byte payload gives 0xFE (mask bit plus 126), then 0x01 0x2C, then the key: 8
  // bytes.
  if (length < 126) {
    out[pos++] = static_cast<uint8_t>(mask_bit | length);
  } else if (length <= 65535) {
    out[pos++] = static_cast<uint8_t>(mask_bit | 126);
    core::store_be16(out + pos, static_cast<uint32_t>(length));
    pos += 2;
  } else {
    out[pos++] = static_cast<uint8_t>(mask_bit | 127);
    core::store_be64(out + pos, length);
    pos += 8;
  }
  if (key) {
    std::memcpy(out + pos, key->data(), 4);
    pos += 4;
  }
  return pos;
}

void mask_copy(uint8_t* dst, const uint8_t* src, std::size_t n, const MaskKey& key,
               std::size_t offset) noexcept {
  // Rotate the key so that byte 0 of the key word lines up with src[0].
  uint8_t rotated[8];
  // With offset 5 this starts at key[1]; eight bytes hold the key twice, so one word fits every
  // chunk.
  for (int i = 0; i < 8; ++i) rotated[i] = key[(offset + i) % 4];
  uint64_t word;
  std::memcpy(&word, rotated, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t chunk;
    // The chunk is loaded whole before the store, which keeps in-place masking correct; memcpy
    // allows unaligned pointers.
    std::memcpy(&chunk, src + i, 8);
    chunk ^= word;
    std::memcpy(dst + i, &chunk, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ rotated[i % 4];
}

std::vector<uint8_t> build_ws_frame(uint8_t opcode, std::span<const uint8_t> payload, bool masked, bool fin) {
  const std::size_t header = ws_frame_header_size(payload.size(), masked);
  std::vector<uint8_t> frame(header + payload.size());
  MaskKey key{};
  if (masked) key = draw_mask_key();
  encode_ws_frame_header(frame.data(), opcode, payload.size(), fin, masked ? &key : nullptr);
  // An empty span may carry a null pointer, which memcpy must not get.
  if (payload.empty()) return frame;
  if (masked)
    mask_copy(frame.data() + header, payload.data(), payload.size(), key);
  else
    std::memcpy(frame.data() + header, payload.data(), payload.size());
  return frame;
}

std::optional<FrameHeader> parse_ws_frame_header(std::span<const uint8_t> bytes) noexcept {
  if (bytes.size() < 2) return std::nullopt;
  FrameHeader h;
  h.fin = (bytes[0] & 0x80) != 0;
  h.opcode = bytes[0] & 0x0F;
  h.masked = (bytes[1] & 0x80) != 0;
  const uint8_t code = bytes[1] & 0x7F;
  std::size_t pos = 2;
  const std::size_t ext = code == 126 ? 2 : code == 127 ? 8 : 0;
  // Checked before any load: a masked header with code 127 needs 14 bytes.
  if (bytes.size() < pos + ext + (h.masked ? 4 : 0)) return std::nullopt;
  // The length is taken as sent, so callers must bound it before allocating.
  h.length = ext == 2 ? core::load_be16(&bytes[pos]) : ext == 8 ? core::load_be64(&bytes[pos]) : code;
  pos += ext;
  if (h.masked) {
    std::memcpy(h.key.data(), bytes.data() + pos, 4);
    pos += 4;
  }
  h.header_size = pos;
  return h;
}

}  // namespace zelpor::ws
