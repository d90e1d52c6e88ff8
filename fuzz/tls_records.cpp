// The TLS 1.3 record layer after the take-over, fed the same input three
// ways.
// - As records to seal: byte 0 picks the suite, then each record is a type
//   byte (0 for application data), a two-byte content length, a padding
//   byte (eight zeros each) and the content (the input's bytes, repeated
//   when the length asks for more; a length over 2^14 + 257 counts as
//   that). The peer's side is written here from
//   RFC 8446 on libcrypto's EVP interface (keys by HKDF-Expand-Label, the
//   nonce the IV XOR the sequence number padded to 12 bytes, the record
//   header as additional data), so that a mistake our side shares with
//   itself fails. What the peer seals, record_length and our opener take
//   exactly when it is within TLS's limits (content of 2^14 bytes at
//   most; a ciphertext over 2^14 + 256 bytes refused), and it opens to the
//   type and content sealed; the same record with one byte changed (where
//   the content says, and again inside the tag) is refused as a bad record MAC under the same
//   sequence number (a twin of our keys, kept in step, opens it). Opened
//   handshake contents go through the
//   post-handshake reader as the transport's do; a KeyUpdate it reports
//   ends what it read and renews the keys of both sides of that
//   direction. What we seal of each record the peer opens to the content,
//   the type and the padding.
// - As the bytes of a received stream: the record counter, fed in pieces
//   the input sizes, counts the records whose headers record_length walks,
//   and each whole record it accepts is opened with our keys (failing
//   cleanly unless it is one the peer's keys sealed).
// - As key log lines: a secret is only ever taken from a line that ends
//   with it.
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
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
// The most content one input seals, so that lengths read from a few bytes
// cannot make one run slow.
constexpr std::size_t kContentBudget = std::size_t{1} << 16;
// Content longer than any record may carry: longer lengths count as this.
constexpr std::size_t kLongestContent = kMaxCiphertext + 1;

// One record's room, kept from input to input: a fresh one each time costs
// more than all the rest.
using RecordRoom = std::array<uint8_t, kMaxRecord>;
// The largest inner plaintext the plan asks for (the longest content, its
// type, the most padding); its room is kept from input to input too.
constexpr std::size_t kLongestInner = kLongestContent + 1 + 255 * kPaddingUnit;
using InnerRoom = std::array<uint8_t, kLongestInner>;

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

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One AEAD context of `cipher`, made once for the sealing or the opening
// direction; every record keys it afresh with its key and nonce.
EVP_CIPHER_CTX* aead_context(const EVP_CIPHER* cipher, bool sealing) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  fuzz::check(ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, sealing ? 1 : 0) == 1,
              "an AEAD context is made");
  static std::vector<CipherContext> made;
  made.push_back(std::move(ctx));
  return made.back().get();
}

// The peer's side of one direction, from RFC 8446: HKDF-Expand-Label
// through EVP_PKEY's HKDF, the AEAD through EVP_Cipher. The keys of the
// fixed secret are derived once per suite (fresh_peer); each stream starts
// from a copy of them and derives again only at a KeyUpdate.
class PeerRecords {
 public:
  explicit PeerRecords(uint16_t suite) {
    const bool aes256 = suite == kTlsAes256GcmSha384;
    digest_ = aes256 ? EVP_sha384() : EVP_sha256();
    cipher_ = suite == kTlsAes128GcmSha256 ? EVP_aes_128_gcm()
              : aes256                     ? EVP_aes_256_gcm()
                                           : EVP_chacha20_poly1305();
    sealing_ = aead_context(cipher_, true);
    opening_ = aead_context(cipher_, false);
    const auto secret = fixed_secret();
    secret_.assign(secret.begin(), secret.begin() + EVP_MD_get_size(digest_));
    derive_keys();
  }

  // KeyUpdate: the next secret from "traffic upd", keys from it, the
  // sequence back to 0.
  void update() {
    secret_ = expand_label(secret_, "traffic upd", secret_.size());
    derive_keys();
  }

  // The record of `inner` (content, type, zeros) into `record`, which has
  // exactly its room: header, ciphertext, tag.
  void seal(std::span<const uint8_t> inner, std::span<uint8_t> record) {
    record[0] = kContentApplicationData;
    record[1] = record[2] = 3;
    record[3] = static_cast<uint8_t>((inner.size() + kAeadTagLength) >> 8);
    record[4] = static_cast<uint8_t>(inner.size() + kAeadTagLength);
    const auto nonce = next_nonce();
    int n = 0;
    uint8_t* body = record.data() + kRecordHeaderLength;
    fuzz::check(
        EVP_EncryptInit_ex(sealing_, nullptr, nullptr, key_.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(sealing_, nullptr, &n, record.data(), kRecordHeaderLength) == 1 &&
            EVP_EncryptUpdate(sealing_, body, &n, inner.data(), static_cast<int>(inner.size())) == 1 &&
            EVP_EncryptFinal_ex(sealing_, body + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(sealing_, EVP_CTRL_AEAD_GET_TAG, kAeadTagLength, body + inner.size()) == 1,
        "the peer seals");
  }

  // The inner plaintext of a whole record into `inner`, or nullopt.
  std::optional<std::span<const uint8_t>> open(std::span<const uint8_t> record, InnerRoom& inner) {
    if (record.size() < kRecordHeaderLength + kAeadTagLength) return std::nullopt;
    const std::size_t sealed = record.size() - kRecordHeaderLength - kAeadTagLength;
    if (sealed > inner.size()) return std::nullopt;
    std::array<uint8_t, kAeadTagLength> tag{};
    std::copy_n(record.end() - kAeadTagLength, kAeadTagLength, tag.begin());
    const auto nonce = next_nonce();
    int n = 0;
    int last = 0;
    if (EVP_DecryptInit_ex(opening_, nullptr, nullptr, key_.data(), nonce.data()) != 1 ||
        EVP_DecryptUpdate(opening_, nullptr, &n, record.data(), kRecordHeaderLength) != 1 ||
        EVP_DecryptUpdate(opening_, inner.data(), &n, record.data() + kRecordHeaderLength,
                          static_cast<int>(sealed)) != 1 ||
        EVP_CIPHER_CTX_ctrl(opening_, EVP_CTRL_AEAD_SET_TAG, kAeadTagLength, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(opening_, inner.data() + n, &last) != 1)
      return std::nullopt;
    return std::span<const uint8_t>(inner.data(), sealed);
  }

 private:
  std::vector<uint8_t> expand_label(std::span<const uint8_t> secret, std::string_view label,
                                    std::size_t length) const {
    const std::string full = "tls13 " + std::string(label);
    std::vector<uint8_t> info{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                              static_cast<uint8_t>(full.size())};
    info.insert(info.end(), full.begin(), full.end());
    info.push_back(0);  // no context
    std::vector<uint8_t> out(length);
    const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
    std::size_t got = out.size();
    fuzz::check(
        ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_hkdf_mode(ctx.get(), EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(ctx.get(), digest_) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), secret.data(), static_cast<int>(secret.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) == 1 &&
            EVP_PKEY_derive(ctx.get(), out.data(), &got) == 1 && got == out.size(),
        "HKDF-Expand-Label derives");
    return out;
  }

  void derive_keys() {
    key_ = expand_label(secret_, "key", static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher_)));
    iv_ = expand_label(secret_, "iv", kAeadIvLength);
    sequence_ = 0;
  }

  std::array<uint8_t, kAeadIvLength> next_nonce() {
    std::array<uint8_t, kAeadIvLength> nonce{};
    std::copy(iv_.begin(), iv_.end(), nonce.begin());
    for (std::size_t i = 0; i < 8; ++i)
      nonce[kAeadIvLength - 1 - i] ^= static_cast<uint8_t>(sequence_ >> (8 * i));
    ++sequence_;
    return nonce;
  }

  const EVP_MD* digest_ = nullptr;
  const EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* sealing_ = nullptr;
  EVP_CIPHER_CTX* opening_ = nullptr;
  std::vector<uint8_t> secret_;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> iv_;
  uint64_t sequence_ = 0;
};

// The peer's keys of the fixed secret under `suite`, derived on first use.
const PeerRecords& fresh_peer(uint16_t suite) {
  static const std::array<PeerRecords, kSuites.size()> fresh{PeerRecords(kSuites[0]), PeerRecords(kSuites[1]),
                                                             PeerRecords(kSuites[2])};
  return fresh[static_cast<std::size_t>(std::find(kSuites.begin(), kSuites.end(), suite) - kSuites.begin())];
}

// Our keys of `suite` from the fixed secret, the next record number 0.
void derive_fixed(TrafficKeys& keys, uint16_t suite) {
  const auto secret = fixed_secret();
  fuzz::check(keys.derive(suite, secret_of(suite, secret), 0), "the fixed secret derives keys");
}

// The direction towards us, and the handshake message carried between
// records: the peer seals and ours open.
struct Inbound {
  PeerRecords peer_sealer;
  TrafficKeys ours;
  RecordCipher opener{false};
  // The same keys, one twin for each change made to a record on its way
  // (a failed open spends its sequence number too).
  struct Twin {
    TrafficKeys keys;
    RecordCipher opener{false};
  };
  std::array<Twin, 2> twins;
  std::vector<uint8_t> carried;
  bool handshake_failed = false;
  // A refused record ends the direction towards us, as it ends a
  // connection.
  bool refused = false;

  explicit Inbound(uint16_t suite) : peer_sealer(fresh_peer(suite)) {
    derive_fixed(ours, suite);
    for (Twin& twin : twins) derive_fixed(twin.keys, suite);
  }

  // A handshake record's content through the post-handshake reader; a
  // KeyUpdate renews both sides' keys of this direction for the records
  // after it.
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
    peer_sealer.update();
    fuzz::check(ours.update(), "keys update");
    for (Twin& twin : twins) fuzz::check(twin.keys.update(), "keys update");
  }
};

// The direction towards the peer: ours seal and the peer opens.
struct Outbound {
  TrafficKeys our_sending;
  RecordCipher sealer{true};
  PeerRecords peer_opener;

  explicit Outbound(uint16_t suite) : peer_opener(fresh_peer(suite)) { derive_fixed(our_sending, suite); }
};

// The rooms one input's records are made in, kept from input to input: a
// fresh one each time costs more than all the rest.
struct Rooms {
  RecordRoom record;
  InnerRoom inner;
  std::array<uint8_t, kLongestContent> content;
};

// The record's content, type and `padding` zeros: the inner plaintext,
// written into `inner`.
std::span<const uint8_t> inner_plaintext(std::span<const uint8_t> content, uint8_t type, std::size_t padding,
                                         InnerRoom& inner) {
  std::copy(content.begin(), content.end(), inner.begin());
  inner[content.size()] = type;
  std::fill_n(inner.begin() + static_cast<std::ptrdiff_t>(content.size() + 1), padding, uint8_t{0});
  return {inner.data(), content.size() + 1 + padding};
}

bool is_inner_plaintext(std::span<const uint8_t> inner, std::span<const uint8_t> content, uint8_t type,
                        std::size_t padding) {
  return inner.size() == content.size() + 1 + padding &&
         std::equal(content.begin(), content.end(), inner.begin()) && inner[content.size()] == type &&
         std::all_of(inner.begin() + static_cast<std::ptrdiff_t>(content.size() + 1), inner.end(),
                     [](uint8_t b) { return b == 0; });
}

// Towards us: the peer seals, record_length and our opener take it. The
// record our side opens has exactly its own room, so that a read past it
// is caught.
void peer_to_us(Inbound& stream, uint8_t type, std::span<const uint8_t> content, std::size_t padding,
                InnerRoom& inner_room) {
  if (stream.refused) return;
  const auto inner = inner_plaintext(content, type, padding, inner_room);
  const std::size_t size = kRecordHeaderLength + inner.size() + kAeadTagLength;
  const auto room = std::make_unique_for_overwrite<uint8_t[]>(size);
  const std::span<uint8_t> record(room.get(), size);
  stream.peer_sealer.seal(inner, record);
  RecordFault fault = RecordFault::InternalError;
  const auto length = record_length(record.data(), fault);
  fuzz::check(!length || *length == record.size(), "a record's header gives its length");
  if (length) {
    // One byte changed anywhere in the record, then one inside its tag
    // (each of the tag's bytes in turn, as the content's first byte picks):
    // an opener that compares less than the whole tag passes the first
    // check alone on most records.
    const std::size_t first = content.empty() ? 0 : content[0];
    const uint8_t bit = static_cast<uint8_t>(1u << (content.size() % 8));
    const std::array<std::size_t, 2> changed_at{(first * 257 + content.size() + padding) % size,
                                                size - 1 - first % kAeadTagLength};
    const auto changed_room = std::make_unique_for_overwrite<uint8_t[]>(size);
    const std::span<uint8_t> changed(changed_room.get(), size);
    for (std::size_t i = 0; i < changed_at.size(); ++i) {
      std::copy(record.begin(), record.end(), changed.begin());
      changed[changed_at[i]] ^= bit;
      RecordFault changed_fault = RecordFault::InternalError;
      auto& twin = stream.twins[i];
      fuzz::check(
          !twin.opener.open(twin.keys, changed, changed_fault) && changed_fault == RecordFault::BadRecordMac,
          "a record the peer sealed, with one byte changed, fails to open");
    }
  }
  const auto opened = length ? stream.opener.open(stream.ours, record, fault) : std::nullopt;
  const bool within_limits =
      content.size() <= kMaxPlaintext && content.size() + 1 + padding <= kMaxPlaintext + 1;
  fuzz::check(!within_limits || opened.has_value(), "a record within TLS's limits opens");
  if (!opened) {
    stream.refused = true;
    return;
  }
  fuzz::check(content.size() <= kMaxPlaintext && record.size() <= kMaxRecord,
              "no record over TLS's limits opens");
  fuzz::check(opened->type == type && opened->length == content.size() &&
                  std::equal(content.begin(), content.end(), record.data() + kRecordHeaderLength),
              "a sealed record opens to its type and content");
  if (type == kContentHandshake) stream.take_handshake({record.data() + kRecordHeaderLength, opened->length});
}

// Towards the peer: ours seal with `padding` zeros after the type, the
// peer opens.
void us_to_peer(Outbound& stream, uint8_t type, std::span<const uint8_t> content, std::size_t padding,
                Rooms& rooms) {
  RecordRoom& record = rooms.record;
  const std::array<uint8_t, 1> inner_type{type};
  // With padding the type goes in as plaintext and the sealed type byte is
  // the last zero of the padding.
  const std::array<std::span<const uint8_t>, 3> pieces{
      content, padding > 0 ? std::span<const uint8_t>(inner_type) : std::span<const uint8_t>{},
      padding > 0 ? std::span<const uint8_t>(kZeros).first(padding - 1) : std::span<const uint8_t>{}};
  const auto sealed =
      stream.sealer.seal(stream.our_sending, padding > 0 ? uint8_t{0} : type, pieces, record.data());
  if (!sealed) {
    fuzz::check(content.size() + padding > kMaxPlaintext, "a record that fits is sealed");
    return;
  }
  const auto inner = stream.peer_opener.open({record.data(), *sealed}, rooms.inner);
  fuzz::check(inner && is_inner_plaintext(*inner, content, type, padding) &&
                  record[0] == kContentApplicationData && record[1] == 3 && record[2] == 3,
              "the peer opens what we seal to its content, type and padding");
}

void records_round_trip(std::span<const uint8_t> input, Rooms& rooms) {
  if (input.empty()) return;
  const uint16_t suite = kSuites[input[0] % kSuites.size()];
  std::optional<Inbound> towards_us;
  std::optional<Outbound> towards_peer;
  std::size_t at = 1;
  std::size_t sealed = 0;
  while (input.size() - at >= kRecordPlanLength && sealed <= kContentBudget) {
    const uint8_t type = input[at] != 0 ? input[at] : kContentApplicationData;
    const std::size_t wanted = std::min(std::size_t{input[at + 1]} << 8 | input[at + 2], kLongestContent);
    const std::size_t padding = input[at + 3] * kPaddingUnit;
    at += kRecordPlanLength;
    // The content from the input's bytes, taken round again when the
    // length asks for more than there is.
    const auto rest = input.subspan(at);
    const std::span<uint8_t> content(rooms.content.data(), wanted);
    sealed += wanted;
    if (rest.empty()) std::fill(content.begin(), content.end(), uint8_t{0});
    for (std::size_t done = 0; !rest.empty() && done < wanted; done += rest.size())
      std::copy_n(rest.begin(), std::min(rest.size(), wanted - done),
                  content.begin() + static_cast<std::ptrdiff_t>(done));
    if (!towards_us) towards_us.emplace(suite);
    if (!towards_peer) towards_peer.emplace(suite);
    peer_to_us(*towards_us, type, content, padding, rooms.inner);
    us_to_peer(*towards_peer, type, content, padding, rooms);
    at += std::min(wanted, rest.size());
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

// Our keys are derived when the first whole record comes.
Walk walk_records(std::span<const uint8_t> bytes, RecordRoom& record) {
  Walk walk;
  std::optional<Inbound> stream;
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
    if (!stream) stream.emplace(kTlsAes128GcmSha256);
    const auto opened = stream->opener.open(stream->ours, {record.data(), *length}, fault);
    if (opened) {
      fuzz::check(opened->length <= kMaxPlaintext && opened->length < *length - kRecordHeaderLength,
                  "an opened record's content lies in it");
      if (opened->type == kContentHandshake)
        stream->take_handshake({record.data() + kRecordHeaderLength, opened->length});
    }
    walk.stop += *length;
    ++walk.whole;
  }
  return walk;
}

void received_records(std::span<const uint8_t> input, RecordRoom& record) {
  const Walk walk = walk_records(input, record);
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

// A secret as it was before a line was read.
class SecretCopy {
 public:
  explicit SecretCopy(std::span<const uint8_t> secret) : size_(secret.size()) {
    std::copy_n(secret.begin(), size_, bytes_.begin());
  }
  std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }

 private:
  std::array<uint8_t, kMaxSecretLength> bytes_{};
  std::size_t size_;
};

void key_log_lines(std::span<const uint8_t> input) {
  const auto random = fixed_client_random();
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  ApplicationSecrets secrets;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const SecretCopy client_before(secrets.client.bytes());
    const SecretCopy server_before(secrets.server.bytes());
    secrets.take_key_log_line(line, random);
    for (const auto& [secret, before] : {std::pair{secrets.client.bytes(), client_before.bytes()},
                                         std::pair{secrets.server.bytes(), server_before.bytes()}}) {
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
  static Rooms rooms;
  records_round_trip(input, rooms);
  received_records(input, rooms.record);
  key_log_lines(input);
  return 0;
}
