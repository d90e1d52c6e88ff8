#include "runtime/lent_buffer.h"

#include <utility>
#include <vector>

namespace zelpor::rt {
namespace {

// Spares a thread keeps of one size; more are freed when given back.
constexpr std::size_t kSparesPerSize = 32;
// Buffer sizes a thread keeps spares of; other sizes are freed at once. A
// loop of TLS tunnels lends five sizes (a client's reads, a tunnel's frames
// and reads, a record held in part, sealed records); a size left without a
// shelf would be allocated anew, its pages faulted in, at every chunk.
constexpr std::size_t kShelves = 8;

struct Shelf {
  std::size_t size = 0;  // 0: unused
  std::vector<std::unique_ptr<std::uint8_t[]>> spares;
};

thread_local Shelf t_shelves[kShelves];
thread_local std::vector<ByteVector> t_byte_spares;

// The calling thread's shelf for `size`, claimed on first use; null when
// every shelf holds another size.
Shelf* shelf_for(std::size_t size) noexcept {
  for (auto& shelf : t_shelves) {
    if (shelf.size == size) return &shelf;
    if (shelf.size == 0) {
      shelf.size = size;
      return &shelf;
    }
  }
  return nullptr;
}

}  // namespace

LentBuffer& LentBuffer::operator=(LentBuffer&& other) noexcept {
  if (this != &other) {
    give_back();
    size_ = other.size_;
    storage_ = std::move(other.storage_);
  }
  return *this;
}

std::span<std::uint8_t> LentBuffer::get() {
  if (!storage_) {
    Shelf* shelf = shelf_for(size_);
    if (shelf && !shelf->spares.empty()) {
      storage_ = std::move(shelf->spares.back());
      shelf->spares.pop_back();
    } else {
      // Room for every spare is made now, so that giving back never allocates.
      if (shelf && shelf->spares.capacity() < kSparesPerSize) shelf->spares.reserve(kSparesPerSize);
      storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
    }
  }
  return {storage_.get(), size_};
}

void LentBuffer::give_back() noexcept {
  if (!storage_) return;
  Shelf* shelf = shelf_for(size_);
  if (shelf && shelf->spares.size() < shelf->spares.capacity()) shelf->spares.push_back(std::move(storage_));
  storage_.reset();
}

void shelve_bytes(ByteVector& bytes) {
  if (bytes.capacity() == 0) return;
  bytes.clear();
  if (t_byte_spares.size() < kSparesPerSize) {
    t_byte_spares.reserve(kSparesPerSize);
    t_byte_spares.push_back(std::move(bytes));
  }
  ByteVector().swap(bytes);
}

void unshelve_bytes(ByteVector& bytes) noexcept {
  if (bytes.capacity() != 0 || t_byte_spares.empty()) return;
  bytes.swap(t_byte_spares.back());
  t_byte_spares.pop_back();
}

}  // namespace zelpor::rt
