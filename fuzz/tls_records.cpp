// The TLS 1.3 record layer after the take-over, fed the same input three
// ways.
// - As records to seal: byte 0 picks the suite, then each record is a type
//   byte (0 for application data), a two-byte content length, a padding
//   byte (eight zeros each) and the content. The peer's keys seal it, ours
//   open it: it opens to the type and content sealed. Opened handshake
//   contents go through the post-handshake reader as the transport's do;
//   a KeyUpdate it reports ends what it read and renews both sides' keys.
// - As the bytes of a received stream: the record counter, fed in pieces
//   the input sizes, counts the records whose headers record_length walks,
//   and each whole record it accepts is opened with our keys (failing
//   cleanly unless it is one the peer's keys sealed).
// - As key log lines: a secret is only ever taken from a line that ends
//   with it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "fuzz_check.h"
#include "ws/tls_records.h"

using namespace zelpor;
using namespace zelpor::ws;

namespace {

constexpr std::array<uint16_t, 3> kSuites{kTlsAes128GcmSha256, kTlsAes256GcmSha384,
                                          kTlsChacha20Poly1305Sha256};
constexpr std::size_t kRecordPlanLength = 4;  // type, content length, padding
constexpr std::size_t kPaddingUnit = 8;
constexpr std::array<uint8_t, 255 * kPaddingUnit> kZeros{};

// One record's room, kept from input to input: a fresh one each time costs
// more than all the rest.
using RecordRoom = std::array<uint8_t, kMaxRecord>;

std::array<uint8_t, 48> fixed_secret() {
  std::array<uint8_t, 48> secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0xa0 + i);
  return secret;
}

std::array<uint8_t, 32> fixed_client_random() {
  std::array<uint8_t, 32> random{};
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i);
  return random;
}

std::span<const uint8_t> secret_of(uint16_t suite, const std::array<uint8_t, 48>& secret) {
  return {secret.data(), suite == kTlsAes256GcmSha384 ? std::size_t{48} : std::size_t{32}};
}

// Both directions' view of one stream: the peer's keys seal, ours open, and
// the handshake message carried between records.
struct Stream {
  TrafficKeys peer;
  TrafficKeys ours;
  RecordCipher sealer{true};
  RecordCipher opener{false};
  std::vector<uint8_t> carried;
  bool handshake_failed = false;

  explicit Stream(uint16_t suite) {
    const auto secret = fixed_secret();
    fuzz::check(
        peer.derive(suite, secret_of(suite, secret), 0) && ours.derive(suite, secret_of(suite, secret), 0),
        "the fixed secret derives keys");
  }

  // A handshake record's content through the post-handshake reader; a
  // KeyUpdate renews both sides' keys for the records after it.
  void take_handshake(std::span<const uint8_t> content) {
    if (handshake_failed) return;
    std::vector<uint8_t> joined = carried;
    joined.insert(joined.end(), content.begin(), content.end());
    const PostHandshakeMessages read = read_post_handshake(carried, content);
    if (read.fault) {
      handshake_failed = true;
      return;
    }
    fuzz::check(carried.size() < kHandshakeHeaderLength + kMaxPostHandshakeMessage,
                "what is carried is less than one whole message");
    if (!read.key_update) return;
    const std::size_t n = joined.size();
    fuzz::check(carried.empty() && n >= kHandshakeHeaderLength + 1 && joined[n - 5] == kHandshakeKeyUpdate &&
                    joined[n - 4] == 0 && joined[n - 3] == 0 && joined[n - 2] == 1 &&
                    read.update_requested == (joined[n - 1] == kKeyUpdateRequested),
                "a KeyUpdate is the last message of what was read");
    fuzz::check(peer.update() && ours.update(), "keys update");
  }
};

// Seals `content` as `type` with `padding` zeros after the type, and opens
// it again.
void seal_and_open(Stream& stream, uint8_t type, std::span<const uint8_t> content, std::size_t padding,
                   RecordRoom& record) {
  const std::array<uint8_t, 1> inner_type{type};
  // With padding the type goes in as plaintext and the sealed type byte is
  // the last zero of the padding.
  const std::array<std::span<const uint8_t>, 3> pieces{
      content, padding > 0 ? std::span<const uint8_t>(inner_type) : std::span<const uint8_t>{},
      padding > 0 ? std::span<const uint8_t>(kZeros).first(padding - 1) : std::span<const uint8_t>{}};
  const auto sealed = stream.sealer.seal(stream.peer, padding > 0 ? uint8_t{0} : type, pieces, record.data());
  if (!sealed) {
    fuzz::check(content.size() + padding > kMaxPlaintext, "a record that fits is sealed");
    return;
  }
  RecordFault fault = RecordFault::InternalError;
  const auto length = record_length(record.data(), fault);
  fuzz::check(length == *sealed, "a sealed record's header gives its length");
  const auto opened = stream.opener.open(stream.ours, {record.data(), *sealed}, fault);
  fuzz::check(opened && opened->type == type && opened->length == content.size() &&
                  std::equal(content.begin(), content.end(), record.data() + kRecordHeaderLength),
              "a sealed record opens to its type and content");
  if (type == kContentHandshake) stream.take_handshake({record.data() + kRecordHeaderLength, opened->length});
}

void records_round_trip(std::span<const uint8_t> input, RecordRoom& record) {
  if (input.empty()) return;
  Stream stream(kSuites[input[0] % kSuites.size()]);
  std::size_t at = 1;
  while (input.size() - at >= kRecordPlanLength) {
    const uint8_t type = input[at] != 0 ? input[at] : kContentApplicationData;
    const std::size_t wanted = std::size_t{input[at + 1]} << 8 | input[at + 2];
    const std::size_t padding = input[at + 3] * kPaddingUnit;
    at += kRecordPlanLength;
    const std::size_t length = std::min(wanted, input.size() - at);
    seal_and_open(stream, type, input.subspan(at, length), padding, record);
    at += length;
  }
}

// The records record_length walks from the front of `bytes`: how many are
// whole, and where the walk stopped (at a refused header, a record not all
// there, or the end).
struct Walk {
  uint64_t whole = 0;
  std::size_t stop = 0;
  bool refused = false;
};

Walk walk_records(std::span<const uint8_t> bytes, Stream& stream, RecordRoom& record) {
  Walk walk;
  while (bytes.size() - walk.stop >= kRecordHeaderLength) {
    RecordFault fault = RecordFault::InternalError;
    const auto length = record_length(bytes.data() + walk.stop, fault);
    if (!length) {
      walk.refused = true;
      break;
    }
    fuzz::check(*length <= kMaxRecord, "an accepted record fits the largest");
    if (bytes.size() - walk.stop < *length) break;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(walk.stop), *length, record.begin());
    const auto opened = stream.opener.open(stream.ours, {record.data(), *length}, fault);
    if (opened) {
      fuzz::check(opened->length <= kMaxPlaintext && opened->length < *length - kRecordHeaderLength,
                  "an opened record's content lies in it");
      if (opened->type == kContentHandshake)
        stream.take_handshake({record.data() + kRecordHeaderLength, opened->length});
    }
    walk.stop += *length;
    ++walk.whole;
  }
  return walk;
}

void received_records(std::span<const uint8_t> input, RecordRoom& record) {
  Stream stream(kTlsAes128GcmSha256);
  const Walk walk = walk_records(input, stream, record);
  // The counter knows nothing of refused headers: it is fed up to the
  // first one, whole and in pieces of 1..8 bytes the input's bytes choose.
  const std::span<const uint8_t> counted = walk.refused ? input.first(walk.stop) : input;
  RecordCounter whole;
  whole.pass(counted.data(), counted.size());
  RecordCounter pieces;
  std::size_t at = 0;
  for (std::size_t i = 0; at < counted.size(); ++i) {
    const std::size_t step = std::min<std::size_t>(counted[i % counted.size()] % 8 + 1, counted.size() - at);
    pieces.pass(counted.data() + at, step);
    at += step;
  }
  fuzz::check(whole.records() == walk.whole && pieces.records() == walk.whole,
              "the counter counts the records record_length walks");
  fuzz::check(whole.between_records() == (walk.stop == counted.size()) &&
                  pieces.between_records() == whole.between_records(),
              "the counter stands between records where the walk does");
}

void key_log_lines(std::span<const uint8_t> input) {
  const auto random = fixed_client_random();
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  ApplicationSecrets secrets;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    std::vector<uint8_t> client_before(secrets.client.bytes().begin(), secrets.client.bytes().end());
    std::vector<uint8_t> server_before(secrets.server.bytes().begin(), secrets.server.bytes().end());
    secrets.take_key_log_line(line, random);
    for (const auto& [secret, before] :
         {std::pair{secrets.client.bytes(), std::span<const uint8_t>(client_before)},
          std::pair{secrets.server.bytes(), std::span<const uint8_t>(server_before)}}) {
      if (secret.empty() || std::equal(secret.begin(), secret.end(), before.begin(), before.end())) continue;
      const auto tail = core::decode_hex(line.substr(line.size() - std::min(line.size(), 2 * secret.size())));
      fuzz::check(tail && std::equal(secret.begin(), secret.end(), tail->begin(), tail->end()),
                  "a secret is taken only from a line that ends with it");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> input(data, size);
  static RecordRoom record;
  records_round_trip(input, record);
  received_records(input, record);
  key_log_lines(input);
  return 0;
}
