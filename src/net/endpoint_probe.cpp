/*
 * Probes endpoints by climbing a ladder: a UDP initiation, then TCP if UDP stayed silent, then an
 * ICMP ping as the last resort; the first rung that answers sets the round-trip time and the
 * stage. probe_endpoint checks the entry, fills in TIMEOUT beforehand and runs the ladder against
 * a deadline. The ladder writes straight into that result, so what it found before being cut short
 * is kept. For a list, one task per entry is spawned; the tasks share a semaphore and a single
 * deadline, and the results are ranked after the joins.
 */
#include "net/endpoint_probe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/domain_key.h"
#include "core/text.h"
#include "net/dns.h"
#include "net/ping.h"
#include "net/probe_hosts.h"
#include "net/target_address.h"
#include "net/tcp_probe.h"
#include "runtime/spawn.h"
#include "runtime/strand.h"
#include "runtime/sync.h"
#include "runtime/time.h"

namespace zelpor::net {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// UDP ports of VPN protocols whose TCP side, if any, is tried on 443.
constexpr std::array<uint16_t, 5> kTcpOn443Ports = {0, 500, 1701, 2408, 4500};
constexpr uint16_t kSubstituteTcpPort = 443;

// For example 4500 gives 443, while 8443 is not in the table and stays 8443.
uint16_t tcp_port_for(uint16_t udp_port) noexcept {
  for (uint16_t port : kTcpOn443Ports)
    if (port == udp_port) return kSubstituteTcpPort;
  return udp_port;
}

// The one address to probe: a literal, the system resolver's first
// address, or the first of the operating system's own lookup.
rt::Task<std::optional<asio::ip::address>> endpoint_address(const HostPort& target) {
  if (auto literal = parse_ip_literal(target.host)) co_return literal;
  auto resolved = co_await system_resolve(target.host);
  if (resolved.ok() && !resolved.value().empty()) co_return resolved.value().front();
  // This second try goes past the resolver's cache, limiter and 1.2 s deadline. Only the caller's
  // overall deadline bounds it.
  auto looked_up = co_await os_system_lookup().lookup(fmt::format("{}:{}", target.host, target.port));
  if (looked_up && !looked_up->empty()) co_return looked_up->front().address();
  co_return std::nullopt;
}

enum class UdpSetup { Ready, CreateFailed, ConvertFailed, ConnectFailed };

// The descriptor belongs to this function until assign() succeeds; from then on the socket closes
// it, also when connect fails.
UdpSetup open_connected_udp(udp::socket& socket, const udp::endpoint& target) {
  const int family = target.address().is_v6() ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return UdpSetup::CreateFailed;
  const int flags = ::fcntl(fd, F_GETFL);
  // Skipped when the flags could not be read, since OR-ing into -1 would request every flag.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  boost::system::error_code ec;
  socket.assign(target.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return UdpSetup::ConvertFailed;
  }
  // Connecting a UDP socket sends nothing. It fixes the peer, so the send needs no address and
  // datagrams from other senders are not delivered.
  socket.connect(target, ec);
  return ec ? UdpSetup::ConnectFailed : UdpSetup::Ready;
}

struct Datagram {
  std::size_t length = 0;
  uint8_t first_byte = 0;
};

rt::Task<std::optional<Datagram>> receive_one(udp::socket& socket) {
  // Zero-filled, so an empty datagram yields length 0 and first byte 0 instead of stray memory.
  std::array<uint8_t, kEndpointReceiveBuffer> buffer{};
  auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
  co_await rt::unwind_if_cancelled(ec);
  if (ec) co_return std::nullopt;
  co_return Datagram{n, buffer[0]};
}

// A failed send is not reported: udp_rung goes on to wait, and if nothing arrives the failure
// counts as silence.
rt::Task<void> send_ignoring_errors(udp::socket& socket, const std::vector<uint8_t>& message) {
  auto [ec, n] = co_await socket.async_send(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
  co_await rt::unwind_if_cancelled(ec);
}

// What the UDP rung found: an answer, silence, or a socket step that failed
// (the code the fallback ping reports when it gets no answer either).
struct UdpRung {
  std::optional<Datagram> answer;
  int64_t rtt_ms = -1;
  std::string_view setup_failure;  // empty when the initiation went out
};

// Takes the target by reference, so it must live until the task ends. The temporary in
// climb_ladder does, because it lasts for the whole co_await expression.
rt::Task<UdpRung> udp_rung(const udp::endpoint& target, uint64_t timeout_ms,
                           InitiationBuilder build_initiation) {
  UdpRung rung;
  // Built before the clock starts, so the time it takes is not part of the measured round trip.
  const std::vector<uint8_t> initiation = build_initiation();
  udp::socket socket(co_await asio::this_coro::executor);
  switch (open_connected_udp(socket, target)) {
    case UdpSetup::CreateFailed:
      rung.setup_failure = kEndpointSocketCreateFailed;
      co_return rung;
    case UdpSetup::ConvertFailed:
      rung.setup_failure = kEndpointSocketConvertFailed;
      co_return rung;
    case UdpSetup::ConnectFailed:
      rung.setup_failure = kEndpointConnectFailed;
      co_return rung;
    // Leaves setup_failure empty, which tells climb_ladder to go on to TCP if no answer comes.
    case UdpSetup::Ready:
      break;
  }
  const auto start = Clock::now();
  co_await send_ignoring_errors(socket, initiation);
  // An answer that arrives before the receive starts waits in the socket's queue, so sending first
  // loses nothing.
  auto wait = receive_one(socket);
  // The smaller of the caller's timeout and the fixed cap, so a long timeout still leaves time for
  // the later rungs.
  const auto udp_wait = std::min(probe_duration(timeout_ms), std::chrono::milliseconds(kEndpointUdpWait));
  auto answer = co_await rt::timeout(udp_wait, std::move(wait));
  // A timeout fails the first test, a receive error the second; both leave the rung without an
  // answer.
  if (answer.ok() && answer.value()) {
    rung.answer = answer.value();
    rung.rtt_ms = elapsed_ms_at_least_1(start);
  }
  co_return rung;
}

// Either stage counts as alive. A datagram of sufficient length starting with 2 is recognized; one
// starting with 4, or one that is too short, is merely responsive.
std::string_view answer_stage(const Datagram& datagram) {
  const bool recognized =
      datagram.length >= kRecognizedAnswerMin && (datagram.first_byte == 2 || datagram.first_byte == 3);
  return recognized ? kEndpointProtocolRecognized : kEndpointUdpResponsive;
}

void answered(EndpointProbeResult& result, int64_t rtt_ms, std::string_view stage) {
  result.rtt_ms = rtt_ms;
  result.is_alive = true;
  result.stage = stage;
}

// The ladder from the address on; fills `result` as it climbs and sets its
// stage only at the end, so that a ladder the deadline cuts short leaves
// the TIMEOUT it was given.
rt::Task<void> climb_ladder(EndpointProbeResult& result, HostPort target, uint64_t timeout_ms,
                            InitiationBuilder build_initiation, Clock::time_point deadline) {
  // The rung that failed names the code, and the text the last-resort ping
  // goes to; a ping answer wins over any failure code.
  std::string ping_text = target.host;
  // Holds when no address is found: both socket rungs are skipped and the ping goes to the host
  // text.
  std::string_view failure = kEndpointDnsResolutionFailed;
  if (const std::optional<asio::ip::address> address = co_await endpoint_address(target)) {
    const std::string address_text = address->to_string();
    // Written before the first rung, so a ladder cut short still reports the address it was
    // trying.
    result.ip = address_text;
    const UdpRung udp = co_await udp_rung(udp::endpoint(*address, target.port), timeout_ms, build_initiation);
    if (udp.answer) {
      answered(result, udp.rtt_ms, answer_stage(*udp.answer));
      co_return;
    }
    // After a failed socket step TCP is skipped and the ping goes to the resolved address. After
    // mere silence TCP is tried, and a later ping uses the host text.
    if (!udp.setup_failure.empty()) {
      ping_text = address_text;
      failure = udp.setup_failure;
    } else {
      const TcpProbeOutcome tcp =
          co_await probe_tcp_system_host(address_text, tcp_port_for(target.port), timeout_ms, deadline);
      // A success without a positive time is not accepted as an answer and falls through to the
      // ping.
      if (tcp.ok && tcp.rtt_ms > 0) {
        answered(result, tcp.rtt_ms, kEndpointTcpSynResponsive);
        co_return;
      }
      failure = kEndpointTimeout;
    }
  }
  if (const std::optional<int64_t> latency = co_await probe_icmp_ping(std::move(ping_text), timeout_ms)) {
    answered(result, *latency, kEndpointIcmpEchoResponsive);
  } else {
    result.stage = failure;
  }
}

}  // namespace

rt::Task<EndpointProbeResult> probe_endpoint(std::string entry, uint64_t timeout_ms,
                                             InitiationBuilder build_initiation, Clock::time_point deadline) {
  EndpointProbeResult result;
  result.endpoint = entry;
  const std::optional<HostPort> target = parse_host_port(entry);
  // Empty when parsing failed or the host was refused, so past the check below target is known to
  // hold a value.
  const std::optional<std::string_view> name = target ? probe_host_name(target->host) : std::nullopt;
  if (!name) {
    result.stage = kEndpointInvalidEndpoint;
    co_return result;
  }
  result.port = target->port;
  // The host text stands in until the ladder resolves an address, and remains if it finds none.
  result.ip = target->host;
  result.stage = kEndpointTimeout;
  if (Clock::now() < deadline) {
    // The ladder refers to result in this frame, so it has to be awaited here. The outcome of the
    // timed wait can be ignored: a cut ladder has left TIMEOUT in place.
    auto ladder = climb_ladder(result, HostPort{std::string(*name), target->port}, timeout_ms,
                               build_initiation, deadline);
    (void)co_await rt::timeout_at(deadline, std::move(ladder));
  }
  co_return result;
}

// Blank pieces are dropped: "a, ,b," gives "a" and "b", and an empty list gives no entries.
std::vector<std::string> split_endpoint_list(std::string_view list) {
  std::vector<std::string> entries;
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view piece = core::trim_white_space(list.substr(0, comma));
    if (!piece.empty()) entries.emplace_back(piece);
    // Must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would not end.
    if (comma == std::string_view::npos) return entries;
    list.remove_prefix(comma + 1);
  }
}

namespace {

// An entry still waiting for its permit at the deadline is not probed: it
// reports TIMEOUT (or INVALID_ENDPOINT) at once.
rt::Task<EndpointProbeResult> probe_list_task(std::string entry, std::shared_ptr<rt::Semaphore> probe_permits,
                                              uint64_t timeout_ms, InitiationBuilder build_initiation,
                                              Clock::time_point deadline) {
  // The permit stays in this frame until the probe is done, which is what limits how many run at
  // once. Whether it was obtained is not checked, because probe_endpoint tests the deadline
  // itself.
  auto permit = co_await rt::timeout_at(deadline, probe_permits->acquire());
  co_return co_await probe_endpoint(std::move(entry), timeout_ms, build_initiation, deadline);
}

// A refusal travels as a single ordinary result, so callers read it from the stage like any other
// outcome.
EndpointProbeResult list_too_long() {
  EndpointProbeResult refused;
  refused.stage = kEndpointListTooLong;
  return refused;
}

}  // namespace

rt::Task<std::vector<EndpointProbeResult>> probe_endpoint_list(std::string list, uint64_t timeout_ms,
                                                               InitiationBuilder build_initiation) {
  // The byte limit comes first, so oversized text is not split at all. The entry limit below
  // counts only non-blank pieces.
  if (list.size() > kMaxEndpointListBytes) co_return std::vector<EndpointProbeResult>{list_too_long()};
  std::vector<std::string> entries = split_endpoint_list(list);
  if (entries.size() > kMaxEndpointListEntries) co_return std::vector<EndpointProbeResult>{list_too_long()};

  // One deadline for the whole list: time an entry spends waiting for a permit comes off its own
  // probe.
  const Clock::time_point deadline = probe_call_deadline();
  // Shared ownership keeps the semaphore alive for as long as any task still holds it.
  auto probe_permits = std::make_shared<rt::Semaphore>(kEndpointProbeConcurrency);
  const rt::Executor runtime = rt::without_strand(co_await asio::this_coro::executor);
  std::vector<rt::JoinHandle<EndpointProbeResult>> tasks;
  tasks.reserve(entries.size());
  for (std::string& entry : entries)
    tasks.push_back(rt::spawn(
        runtime, probe_list_task(std::move(entry), probe_permits, timeout_ms, build_initiation, deadline)));

  std::vector<EndpointProbeResult> results;
  results.reserve(tasks.size());
  // Joined in list order, whichever finishes first. A task that delivers nothing is left out, so
  // there can be fewer results than entries.
  for (const auto& task : tasks)
    if (std::optional<EndpointProbeResult> delivered = co_await task.join())
      results.push_back(std::move(*delivered));
  rank_endpoint_results(results);
  co_return results;
}

}  // namespace zelpor::net
