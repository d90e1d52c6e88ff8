// The UDP flows of a session: each SOCKS5 UDP target that goes through the
// tunnel holds an `AwgFlow`, keyed in the session by a local port of
// 40000..64999 that is the source port of its packets; the session hands
// every decrypted packet to the flow of its port.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/channel.h"
#include "runtime/task.h"

namespace zelpor::awg {

class AwgPeerSession;

inline constexpr uint16_t kFlowPortFirst = 40000;
inline constexpr uint16_t kFlowPortLast = 64999;
// Packets queued for one flow; while its reader stalls, newer ones are
// dropped.
inline constexpr std::size_t kFlowQueueCapacity = 1024;

using FlowQueue = rt::BoundedChannel<std::vector<uint8_t>>;

// Takes a flow's packets straight from the session's dispatch task, in
// place of the flow's queue. on_packet is called under the flow table's
// read lock, so never once the flow's port has been released; on_closed
// comes from whoever ends the session, and may come while the flow is
// being released.
class FlowReceiver {
 public:
  virtual ~FlowReceiver() = default;
  // One whole packet for the flow's port; the bytes live for the call only.
  virtual void on_packet(std::span<const uint8_t> packet) = 0;
  // The session has ended: no packet follows.
  virtual void on_closed() = 0;
};

// Local port -> the queue of the flow that holds it, behind a short
// reader-writer lock.
class FlowTable {
 public:
  enum class Delivery : uint8_t { Delivered, Dropped, Unmapped };

  // The next free port from the rotating counter, registered for `queue`;
  // nullopt when every port is taken.
  std::optional<uint16_t> insert(std::atomic<uint16_t>& next_port, std::shared_ptr<FlowQueue> queue);
  // Removes the port's entry when it still belongs to `owner`.
  void remove(uint16_t port, const FlowQueue* owner);
  // From now on the port's packets go to `receiver` rather than into the
  // queue `owner`; false when the port no longer belongs to `owner`.
  bool receive_directly(uint16_t port, const FlowQueue* owner, std::shared_ptr<FlowReceiver> receiver);
  // Hands the packet to the port's receiver, or queues a copy for the
  // port's flow, under the read lock.
  Delivery deliver(uint16_t port, std::span<const uint8_t> packet) const;
  // Closes every flow's queue and forgets them all: the session has ended.
  void close_all();
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  struct Entry {
    std::shared_ptr<FlowQueue> queue;
    std::shared_ptr<FlowReceiver> receiver;  // when set, takes every packet
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<uint16_t, Entry> entries_;
};

// One flow's handle on the tunnel, owned by the caller that opened it.
// Dropping it releases its port (and only its own).
class AwgFlow {
 public:
  AwgFlow(std::string target, std::shared_ptr<AwgPeerSession> session, std::shared_ptr<FlowQueue> packets,
          uint16_t local_port);
  AwgFlow(AwgFlow&& other) noexcept = default;
  AwgFlow& operator=(AwgFlow&& other) noexcept;
  ~AwgFlow();
  AwgFlow(const AwgFlow&) = delete;
  AwgFlow& operator=(const AwgFlow&) = delete;

  const std::string& target() const noexcept { return target_; }
  const std::shared_ptr<AwgPeerSession>& session() const noexcept { return session_; }
  uint16_t local_port() const noexcept { return local_port_; }

  // The next decrypted IP packet for this flow's port; nullopt once the
  // flow is released or its session has ended and the queue is drained.
  rt::Task<std::optional<std::vector<uint8_t>>> next_packet();
  // A packet if one is queued now.
  std::optional<std::vector<uint8_t>> try_next_packet();
  // Every packet from now on goes to `receiver` on the session's dispatch
  // task, none into the queue; false once the flow is released or its
  // session has ended.
  bool receive_directly(std::shared_ptr<FlowReceiver> receiver);

 private:
  void release() noexcept;
  std::string target_;
  std::shared_ptr<AwgPeerSession> session_;
  std::shared_ptr<FlowQueue> packets_;
  uint16_t local_port_ = 0;
};

// Registers a new flow on the session and wakes its timer (the keepalive
// interval depends on whether the session has flows); nullopt when all
// 25000 ports are held by live flows.
std::optional<AwgFlow> open_flow(const std::shared_ptr<AwgPeerSession>& session, std::string target);

std::size_t flow_count(const AwgPeerSession& session);

// The local port a decrypted packet belongs to: the destination port of a
// TCP or UDP packet, or the source port of the datagram an ICMP error
// quotes (IPv4 types 3, 11, 12; ICMPv6 types 1, 2, 3).
std::optional<uint16_t> flow_port_of_packet(std::span<const uint8_t> packet) noexcept;

}  // namespace zelpor::awg
