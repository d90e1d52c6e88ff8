// The handshake messages read after the handshake, record by record: what
// the transport tests against a real server cannot send (messages split at
// any byte, faults of every kind).
#include "ws/tls_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelpor::ws {
namespace {

using Bytes = std::vector<uint8_t>;

// The header is a type byte and the body's length in three bytes, highest first. ticket(300) is
// 304 bytes long with length bytes 0, 1, 44, as 300 is 0x12C.
Bytes ticket(std::size_t body) {
  Bytes m(kHandshakeHeaderLength + body, 0x5a);
  m[0] = kHandshakeNewSessionTicket;
  m[1] = static_cast<uint8_t>(body >> 16);
  m[2] = static_cast<uint8_t>(body >> 8);
  m[3] = static_cast<uint8_t>(body);
  return m;
}

// Request 0 only announces the sender's new keys, 1 also asks the receiver to renew its own; other
// values are invalid.
Bytes key_update(uint8_t request) { return {kHandshakeKeyUpdate, 0, 0, 1, request}; }

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Splits `bytes` into records at `cuts`.
std::vector<Bytes> split(const Bytes& bytes, std::initializer_list<std::size_t> cuts) {
  std::vector<Bytes> records;
  std::size_t from = 0;
  // Cuts are ascending offsets from the start of `bytes`, not lengths: {4, 150} on 304 bytes gives
  // records of 4, 146 and 154.
  for (const std::size_t cut : cuts) {
    records.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                         bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    from = cut;
  }
  records.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
  return records;
}

struct Case {
  std::string name;
  std::vector<Bytes> records;
  std::optional<RecordFault> fault;  // of the last record
  bool key_update = false;
  bool update_requested = false;
  std::size_t carried = 0;  // left after the last record
};

TEST(PostHandshakeMessages, RecordByRecord) {
  const Bytes big = ticket(kMaxPostHandshakeMessage);
  // Only a header, announcing 0x010001 = 65537 bytes: the fault must come from the length alone,
  // before any body arrives.
  const Bytes too_big{kHandshakeNewSessionTicket, 0x01, 0x00, 0x01};
  // Rows with a fault leave out the later fields, which are then not compared. "ticket half come"
  // feeds only the first 100 of 304 bytes, so all 100 stay carried. Keys change right after a
  // KeyUpdate, so it must end its record, and even one byte behind it is a fault.
  const std::vector<Case> cases{
      {"ticket split inside its header", split(ticket(40), {2}), {}, false, false, 0},
      {"ticket split over three records", split(ticket(300), {4, 150}), {}, false, false, 0},
      {"largest ticket in pieces", split(big, {16384, 32768, 49152}), {}, false, false, 0},
      {"ticket half come", {split(ticket(300), {100}).front()}, {}, false, false, 100},
      {"tickets then a requested KeyUpdate",
       {joined({ticket(10), ticket(0), key_update(1)})},
       {},
       true,
       true,
       0},
      {"KeyUpdate after a ticket split", split(joined({ticket(20), key_update(0)}), {7}), {}, true, false, 0},
      {"KeyUpdate split inside itself", split(key_update(1), {3}), {}, true, true, 0},
      {"bytes after a KeyUpdate",
       {joined({key_update(0), Bytes{kHandshakeNewSessionTicket}})},
       RecordFault::UnexpectedMessage},
      {"a ticket after a KeyUpdate", {joined({key_update(0), ticket(1)})}, RecordFault::UnexpectedMessage},
      {"KeyUpdate asking for 2", {key_update(2)}, RecordFault::BadKeyUpdate},
      {"KeyUpdate of two bytes", {{kHandshakeKeyUpdate, 0, 0, 2, 0, 0}}, RecordFault::BadKeyUpdate},
      {"empty KeyUpdate", {{kHandshakeKeyUpdate, 0, 0, 0}}, RecordFault::BadKeyUpdate},
      {"another message", {{2, 0, 0, 0}}, RecordFault::UnexpectedMessage},
      {"a length past the largest", {too_big}, RecordFault::UnexpectedMessage},
      {"a length past the largest, carried", split(too_big, {1}), RecordFault::UnexpectedMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.records.empty());
    // Hands the unfinished start of a message from one call to the next, so it outlives the
    // records but starts empty for each case.
    std::vector<uint8_t> carried;
    PostHandshakeMessages read;
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      read = read_post_handshake(carried, c.records[i]);
      // A fault or a completed KeyUpdate may show only at the last record. `read` is overwritten
      // each round, so the checks after the loop see that record's outcome.
      if (i + 1 < c.records.size()) {
        ASSERT_FALSE(read.fault);
        EXPECT_FALSE(read.key_update);
      }
    }
    EXPECT_EQ(read.fault, c.fault);
    if (c.fault) continue;
    EXPECT_EQ(read.key_update, c.key_update);
    EXPECT_EQ(read.update_requested, c.update_requested);
    EXPECT_EQ(carried.size(), c.carried);
  }
}

}  // namespace
}  // namespace zelpor::ws
