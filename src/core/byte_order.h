// Loads and stores of unsigned integers in both byte orders. Little-endian:
// the AmneziaWG messages, the primitives' words and the obfuscated2 header.
// Big-endian (network order): IP, UDP, TLS and WebSocket headers, SOCKS5
// ports, IPv4 prefixes and the AES-CTR counter.
#pragma once

#include <cstdint>

namespace zelpor::core {

inline uint16_t load_le16(const uint8_t* p) noexcept { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t load_le32(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t load_le64(const uint8_t* p) noexcept {
  return static_cast<uint64_t>(load_le32(p)) | static_cast<uint64_t>(load_le32(p + 4)) << 32;
}

inline void store_le16(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void store_le32(uint8_t* p, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void store_le64(uint8_t* p, uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint16_t load_be16(const uint8_t* p) noexcept { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline uint32_t load_be32(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(load_be16(p)) << 16 | load_be16(p + 2);
}

inline uint64_t load_be64(const uint8_t* p) noexcept {
  return static_cast<uint64_t>(load_be32(p)) << 32 | load_be32(p + 4);
}

inline void store_be16(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void store_be32(uint8_t* p, uint32_t v) noexcept {
  store_be16(p, v >> 16);
  store_be16(p + 2, v);
}

inline void store_be64(uint8_t* p, uint64_t v) noexcept {
  store_be32(p, static_cast<uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<uint32_t>(v));
}

}  // namespace zelpor::core
