// Large I/O buffers lent by the calling thread. A loop's tasks take turns
// with a few spares of each size, so that a task waiting for its peer holds
// none and only a chunk on its way holds one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/byte_vector.h"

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

// Byte vectors lent the same way, for a holder that keeps its bytes in a
// vector it resizes: shelve_bytes leaves `bytes` empty with no room, the
// room kept with the calling thread's spares (freed when they are full);
// unshelve_bytes gives `bytes`, when it has no room, the room shelved
// there last.
void shelve_bytes(ByteVector& bytes);
void unshelve_bytes(ByteVector& bytes) noexcept;

}  // namespace zelpor::rt
