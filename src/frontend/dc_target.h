// DcTarget: a Telegram data centre as the per-DC maps key it: the DC number
// and whether the media variant of that DC is meant.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace zelpor::frontend {

struct DcTarget {
  std::int32_t dc = 0;
  bool media = false;

  friend auto operator<=>(const DcTarget&, const DcTarget&) = default;
};

}  // namespace zelpor::frontend

template <>
struct std::hash<zelpor::frontend::DcTarget> {
  std::size_t operator()(const zelpor::frontend::DcTarget& t) const noexcept {
    return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(static_cast<std::uint32_t>(t.dc)) << 1) |
                                      (t.media ? 1u : 0u));
  }
};
