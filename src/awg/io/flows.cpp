/*
 * Maps local ports to flow queues and ties each registration to a move-only handle. open_flow
 * makes a queue, registers it under a free port and returns the handle; packets then reach it
 * through deliver, either copied into the queue or passed straight to a receiver. The queue's
 * address serves as proof of ownership, so a handle can change or remove an entry only while its
 * own queue is there. Table changes take the lock exclusively and delivery takes it shared; queues
 * are closed after the lock is let go.
 */
#include "awg/io/flows.h"

#include "awg/io/session.h"
#include "core/byte_order.h"

namespace zelpor::awg {
namespace {

constexpr uint32_t kFlowPorts = kFlowPortLast - kFlowPortFirst + 1;  // 25000

// The next candidate of the rotating port counter: its value when that lies
// in the flow range, else the first port of the range.
uint16_t next_candidate(std::atomic<uint16_t>& next_port) noexcept {
  const uint16_t v = next_port.fetch_add(1, std::memory_order_relaxed);
  if (v >= kFlowPortFirst && v <= kFlowPortLast) return v;
  // After 64999 the counter yields 65000, which is out of range: 40000 is handed out and the
  // counter is set to 40001 for the next call.
  next_port.store(kFlowPortFirst + 1, std::memory_order_relaxed);
  return kFlowPortFirst;
}

}  // namespace

// ---- FlowTable ----------------------------------------------------------------------

std::optional<uint16_t> FlowTable::insert(std::atomic<uint16_t>& next_port,
                                          std::shared_ptr<FlowQueue> queue) {
  std::unique_lock lock(mutex_);
  // A port held by a live flow is never taken from it.
  for (uint32_t tried = 0; tried < kFlowPorts; ++tried) {
    const uint16_t candidate = next_candidate(next_port);
    // try_emplace leaves an existing entry alone, and the queue is copied rather than moved so
    // that it is still there for the next try.
    if (entries_.try_emplace(candidate, Entry{queue, nullptr}).second) return candidate;
  }
  return std::nullopt;
}

void FlowTable::remove(uint16_t port, const FlowQueue* owner) {
  // Declared outside the locked block so that the queue is closed and a receiver destroyed without
  // the table's lock held.
  Entry removed;
  {
    std::unique_lock lock(mutex_);
    const auto it = entries_.find(port);
    // After close_all the port may be gone or held by another flow; the caller still holds its
    // queue, so no other queue can share its address.
    if (it == entries_.end() || it->second.queue.get() != owner) return;
    removed = std::move(it->second);
    entries_.erase(it);
  }
  removed.queue->close();
}

bool FlowTable::receive_directly(uint16_t port, const FlowQueue* owner,
                                 std::shared_ptr<FlowReceiver> receiver) {
  std::unique_lock lock(mutex_);
  const auto it = entries_.find(port);
  if (it == entries_.end() || it->second.queue.get() != owner) return false;
  // Packets already in the queue stay there; the flow's reader has to drain them itself.
  it->second.receiver = std::move(receiver);
  return true;
}

FlowTable::Delivery FlowTable::deliver(uint16_t port, std::span<const uint8_t> packet) const {
  std::shared_lock lock(mutex_);
  const auto it = entries_.find(port);
  if (it == entries_.end()) return Delivery::Unmapped;
  if (it->second.receiver) {
    // The shared lock is held during the call, so on_packet must not open, release or redirect a
    // flow of this table: that needs the same lock exclusively.
    it->second.receiver->on_packet(packet);
    return Delivery::Delivered;
  }
  std::vector<uint8_t> copy(packet.begin(), packet.end());
  return it->second.queue->try_send(copy) ? Delivery::Delivered : Delivery::Dropped;
}

void FlowTable::close_all() {
  std::unordered_map<uint16_t, Entry> closed;
  {
    std::unique_lock lock(mutex_);
    // Swapping the entries out first lets on_closed call back into the table, and a later remove
    // by a flow finds nothing and returns.
    closed.swap(entries_);
  }
  for (auto& [port, entry] : closed) {
    entry.queue->close();
    if (entry.receiver) entry.receiver->on_closed();
  }
}

std::size_t FlowTable::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

// ---- AwgFlow ------------------------------------------------------------------------

AwgFlow::AwgFlow(std::string target, std::shared_ptr<AwgPeerSession> session,
                 std::shared_ptr<FlowQueue> packets, uint16_t local_port)
    : target_(std::move(target)),
      session_(std::move(session)),
      packets_(std::move(packets)),
      local_port_(local_port) {}

AwgFlow& AwgFlow::operator=(AwgFlow&& other) noexcept {
  if (this != &other) {
    // The flow held so far has to give up its port first, or its entry would stay in the table
    // with no handle to remove it.
    release();
    target_ = std::move(other.target_);
    session_ = std::move(other.session_);
    packets_ = std::move(other.packets_);
    local_port_ = other.local_port_;
  }
  return *this;
}

AwgFlow::~AwgFlow() { release(); }

void AwgFlow::release() noexcept {
  // A moved-from or already released flow has null pointers, so a second release does nothing.
  if (!session_ || !packets_) return;
  // Must come before the resets below, since the queue's address identifies the entry.
  session_->flows.remove(local_port_, packets_.get());
  session_->wake_timer();
  packets_.reset();
  session_.reset();
}

rt::Task<std::optional<std::vector<uint8_t>>> AwgFlow::next_packet() {
  if (!packets_) co_return std::nullopt;
  co_return co_await packets_->recv();
}

std::optional<std::vector<uint8_t>> AwgFlow::try_next_packet() {
  if (!packets_) return std::nullopt;
  return packets_->try_recv();
}

bool AwgFlow::receive_directly(std::shared_ptr<FlowReceiver> receiver) {
  if (!session_ || !packets_) return false;
  return session_->flows.receive_directly(local_port_, packets_.get(), std::move(receiver));
}

std::optional<AwgFlow> open_flow(const std::shared_ptr<AwgPeerSession>& session, std::string target) {
  auto queue = std::make_shared<FlowQueue>(kFlowQueueCapacity);
  const auto port = session->flows.insert(session->next_port, queue);
  if (!port) return std::nullopt;
  // Woken after the insert, so that the timer counts the new flow when it works out its next
  // deadline.
  session->wake_timer();
  return AwgFlow(std::move(target), session, std::move(queue), *port);
}

std::size_t flow_count(const AwgPeerSession& session) { return session.flows.size(); }

// ---- The local port of a packet ----------------------------------------------------

std::optional<uint16_t> flow_port_of_packet(std::span<const uint8_t> b) noexcept {
  constexpr uint8_t kTcp = 6, kUdp = 17, kIcmp = 1, kIcmpV6 = 58;
  const std::size_t n = b.size();
  if (n == 0) return std::nullopt;
  const int version = b[0] >> 4;
  if (version == 4) {
    if (n < 20) return std::nullopt;
    // The header length is in 32-bit words: a low nibble of 5 gives 20 bytes, which puts the
    // destination port at bytes 22 and 23.
    const std::size_t h = (b[0] & 0x0F) * 4u;
    if (n < h + 4) return std::nullopt;
    const uint8_t protocol = b[9];
    if (protocol == kTcp || protocol == kUdp) return core::load_be16(&b[h + 2]);
    // 32 bytes are the ICMP header (8), the shortest quoted IPv4 header (20) and the quoted ports
    // (4).
    if (protocol != kIcmp || n < h + 32) return std::nullopt;
    const uint8_t type = b[h];
    if (type != 3 && type != 11 && type != 12) return std::nullopt;
    // The quoted datagram was sent from the flow's own port: its source port.
    const std::size_t quoted = (b[h + 8] & 0x0F) * 4u;
    const std::size_t f = h + 8 + quoted;
    // Checked again because a quoted header with options can reach 60 bytes, beyond what the
    // earlier check covered.
    if (n < f + 2) return std::nullopt;
    return core::load_be16(&b[f]);
  }
  if (version == 6) {
    if (n < 44) return std::nullopt;
    const uint8_t next = b[6];
    if (next == kTcp || next == kUdp) return core::load_be16(&b[42]);
    // The quoted source port is at 40 + 8 + 40 = 88: outer header, ICMPv6 header, quoted header.
    // An extension header in the outer packet means no port is found.
    if (next != kIcmpV6 || n < 92) return std::nullopt;
    if (b[40] != 1 && b[40] != 2 && b[40] != 3) return std::nullopt;
    return core::load_be16(&b[88]);
  }
  return std::nullopt;
}

}  // namespace zelpor::awg
