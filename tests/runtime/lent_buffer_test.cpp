// Buffers lent by a thread come back from its spares, for every size a
// loop lends: a TLS tunnel's loop lends five (the client's reads, the
// tunnel's frames and reads, a record held in part, the sealed records),
// and one more here.
#include "runtime/lent_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace zelpor::rt {
namespace {

TEST(LentBuffer, EverySizeALoopLendsComesBackFromItsSpares) {
  // Run on a thread of its own, whose spares start empty.
  std::thread([] {
    const std::array<std::size_t, 6> sizes{65536, 131072, 131086, 16645, 82000, 4096};
    std::vector<const std::uint8_t*> first;
    {
      std::vector<LentBuffer> held;
      for (const std::size_t size : sizes) {
        held.emplace_back(size);
        first.push_back(held.back().get().data());
      }
    }  // all given back
    // Blocks of the same sizes from the heap take whatever was freed, so a
    // size not kept as a spare cannot come back by chance.
    std::vector<std::unique_ptr<std::uint8_t[]>> decoys;
    for (const std::size_t size : sizes)
      decoys.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(size));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      LentBuffer again(sizes[i]);
      EXPECT_EQ(again.get().data(), first[i]) << "size " << sizes[i];
      EXPECT_EQ(again.get().size(), sizes[i]);
    }
  }).join();
}

}  // namespace
}  // namespace zelpor::rt
