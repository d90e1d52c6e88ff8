// Large I/O buffers lent by the calling thread. A loop's tasks take turns
// with a few spares of each size, so that a task waiting for its peer holds
// none and only a chunk on its way holds one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zelpor::rt {

// A buffer of `size` bytes, taken at the first get() since the last
// give_back (from the calling thread's spares, or new) and left
// uninitialised; given back to the calling thread's spares when the holder
// gives it back or goes.
class LentBuffer {
 public:
  explicit LentBuffer(std::size_t size) noexcept : size_(size) {}
  ~LentBuffer() { give_back(); }
  LentBuffer(LentBuffer&& other) noexcept = default;
  LentBuffer& operator=(LentBuffer&& other) noexcept;
  LentBuffer(const LentBuffer&) = delete;
  LentBuffer& operator=(const LentBuffer&) = delete;

  std::span<std::uint8_t> get();
  void give_back() noexcept;

 private:
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> storage_;
};

}  // namespace zelpor::rt
