// The candidate race: one WebSocket tunnel to a relay host over the first of
// its addresses that comes up. Candidates start paced by the stagger period
// (the next one at once after a failure), all under one deadline; when a
// winner is found the other dials are cancelled and late tunnels closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/result.h"
#include "runtime/task.h"
#include "ws/connection_error.h"
#include "ws/ws_stream.h"

namespace zelpor::ws {

// Grace for each dial task to end once the race is over.
inline constexpr std::chrono::milliseconds kRaceTaskGrace{500};

// The tunnel of the winning candidate and the address it went through.
struct RaceWinner {
  WsStreamPtr stream;
  boost::asio::ip::tcp::endpoint address;
};

// A race no candidate won: its failure, and the address of the candidate
// that failure came from (none when no dial reported it).
struct RaceFailure : ConnectionError {
  RaceFailure(ConnectionError error, std::optional<boost::asio::ip::tcp::endpoint> from = std::nullopt)
      : ConnectionError(std::move(error)), address(from) {}
  std::optional<boost::asio::ip::tcp::endpoint> address;
};

// Races the candidates (ranked by the route knowledge first). An empty list
// fails with Other "no candidate addresses provided"; all failing gives the
// last failure; the deadline gives Timeout; but a relay's 429 answer, once
// received, is what a failed race returns. Dropping the race before it
// finishes cancels its dials.
rt::Task<rt::Result<RaceWinner, RaceFailure>> connect_ws_candidates(
    std::chrono::steady_clock::duration timeout, std::string host, std::string path,
    std::vector<boost::asio::ip::tcp::endpoint> candidates, std::optional<std::vector<uint8_t>> early_data);

// The pacing period from the installed network profile.
std::chrono::milliseconds candidate_stagger();

// The IPv4 and IPv6 addresses as one list: IPv6 first on an IPv6-only
// network, else IPv4 first; then the profile's family preference applies.
std::vector<boost::asio::ip::address> merge_addresses_by_family(std::vector<boost::asio::ip::address> ipv4,
                                                                std::vector<boost::asio::ip::address> ipv6);

}  // namespace zelpor::ws
