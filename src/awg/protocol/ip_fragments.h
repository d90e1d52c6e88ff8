// IP fragments inside the tunnel. An IP packet larger than the tunnel's MTU
// goes out as fragments (IPv4 with don't-fragment clear, IPv6 with a
// fragment header); the fragments the peer sends of a packet larger than
// its own MTU are put back together before the packet reaches its flow
// (only the first fragment carries the UDP ports a flow is found by).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace zelpor::awg {

inline constexpr std::size_t kMaxIpPacket = 65535;
inline constexpr uint8_t kIpv6NextFragment = 44;
inline constexpr std::size_t kIpv6FragmentHeader = 8;
// How long the fragments of one packet wait for the rest.
inline constexpr auto kReassemblyTimeout = std::chrono::seconds(5);
// Packets in reassembly at once: a few per flow, and never more than the
// cap whatever the number of flows (each holds up to 64 KiB).
inline constexpr std::size_t kReassemblyPerFlow = 4;
inline constexpr std::size_t kReassemblyCap = 64;

// The fragments of an IPv4 or IPv6 packet for a tunnel of `mtu` bytes, each
// at most `mtu` long, under a fresh random identification; empty when the
// packet fits as it is (or is nothing this can split: not IPv4 or IPv6, a
// fragment already, larger than its version allows (65,535 bytes for IPv4,
// 40 + 65,535 for IPv6), or an MTU too small for one 8-byte block of data).
std::vector<std::vector<uint8_t>> fragment_ip_packet(std::span<const uint8_t> packet, std::size_t mtu);

// The packets in reassembly of one session, owned by its dispatch task.
class FragmentReassembly {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Step : uint8_t {
    Whole,    // `packet` is a whole packet: the input, or one just reassembled
    Held,     // a fragment kept until the rest arrives
    Refused,  // a malformed or overlapping fragment; its packet is given up
  };
  struct Outcome {
    Step step = Step::Whole;
    // Whole: the packet; a reassembled one lives until the next call.
    std::span<const uint8_t> packet;
  };

  // Takes one decrypted packet. A packet that is no fragment comes back as
  // it is. Fragments of a packet that take longer than kReassemblyTimeout
  // are dropped; with `max_pending` packets in reassembly the oldest makes
  // room for a new one.
  Outcome add(std::span<const uint8_t> packet, std::size_t max_pending, Clock::time_point now = Clock::now());
  std::size_t pending() const noexcept { return pending_.size(); }

 private:
  struct Fragment;
  struct Pending {
    uint8_t version = 0;
    uint8_t protocol = 0;
    uint32_t identification = 0;
    std::array<uint8_t, 32> addresses{};  // source, then destination
    Clock::time_point started;
    std::vector<uint8_t> header;                        // from the first fragment; empty until it arrives
    std::vector<uint8_t> data;                          // what follows the header, at its offsets
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // [begin, end) received
    uint32_t received = 0;
    uint32_t total = 0;  // the data's length, once the last fragment is in
    bool last_seen = false;
  };

  Outcome add_fragment(const Fragment& fragment, std::size_t max_pending, Clock::time_point now);
  Pending& pending_for(const Fragment& fragment, std::size_t max_pending, Clock::time_point now);
  std::span<const uint8_t> complete(Pending& entry);
  void expire(Clock::time_point now);

  std::vector<Pending> pending_;
  std::vector<uint8_t> complete_;  // the last packet put back together
};

}  // namespace zelpor::awg
