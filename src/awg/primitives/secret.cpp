#include "awg/primitives/secret.h"

#include <openssl/crypto.h>

namespace zelpor::awg {

void wipe(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

bool equal_constant_time(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool all_zero_constant_time(std::span<const uint8_t> bytes) noexcept {
  uint8_t seen = 0;
  for (uint8_t b : bytes) seen |= b;
  // Read back through a volatile so the loop is not turned into an early exit.
  volatile uint8_t result = seen;
  return result == 0;
}

}  // namespace zelpor::awg
