// Fixed-size secrets (private keys, chaining keys, derived keys) that wipe
// their bytes when they are dropped, and the comparisons that must not stop
// at the first differing byte.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zelpor::awg {

// Overwrites the bytes in a way the compiler cannot leave out.
void wipe(void* data, std::size_t size) noexcept;

// True when both spans hold the same bytes; the time taken depends only on
// the length.
bool equal_constant_time(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

// True when every byte is zero; the time taken depends only on the length.
bool all_zero_constant_time(std::span<const uint8_t> bytes) noexcept;

template <std::size_t N>
class Secret {
 public:
  Secret() noexcept = default;
  explicit Secret(std::span<const uint8_t, N> bytes) noexcept {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  Secret(const Secret&) noexcept = default;
  Secret& operator=(const Secret&) noexcept = default;
  ~Secret() { wipe(bytes_.data(), N); }

  static constexpr std::size_t size() noexcept { return N; }
  uint8_t* data() noexcept { return bytes_.data(); }
  const uint8_t* data() const noexcept { return bytes_.data(); }
  std::span<uint8_t, N> bytes() noexcept { return bytes_; }
  std::span<const uint8_t, N> bytes() const noexcept { return bytes_; }
  bool is_zero() const noexcept { return all_zero_constant_time(bytes_); }

  friend bool operator==(const Secret& a, const Secret& b) noexcept {
    return equal_constant_time(a.bytes_, b.bytes_);
  }

 private:
  std::array<uint8_t, N> bytes_{};
};

using Key32 = Secret<32>;

}  // namespace zelpor::awg
