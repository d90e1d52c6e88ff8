// How far one uplink dial got, in the order of its progress. Stored and
// compared by value; the dial reports it, route knowledge and the recovery
// circuits keep it.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelpor::ws {

enum class EstablishmentStage : uint8_t { Dns = 0, Tcp = 1, Tls = 2, Wss = 3, Ready = 4 };

constexpr std::string_view stage_name(EstablishmentStage s) noexcept {
  switch (s) {
    case EstablishmentStage::Dns:
      return "Dns";
    case EstablishmentStage::Tcp:
      return "Tcp";
    case EstablishmentStage::Tls:
      return "Tls";
    case EstablishmentStage::Wss:
      return "Wss";
    case EstablishmentStage::Ready:
      return "Ready";
  }
  return "Dns";
}

}  // namespace zelpor::ws
