// TLS 1.3 application records, sealed and opened by the transport itself
// once a connection is established and quiet, so that an idle connection
// keeps only its traffic secrets, keys and sequence numbers instead of the
// TLS library's whole connection state. The AEAD is libcrypto's, or for
// the AES-GCM suites libipsec-mb's (aes_gcm.h) where the CPU has the AES
// instructions; what is here is the record framing: the per-record nonce
// (the IV XOR the sequence number), the header as additional data, the
// inner content type after the zero padding, and the key schedule's steps
// for KeyUpdate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ws/aes_gcm.h"

struct evp_cipher_ctx_st;
struct evp_cipher_st;
struct evp_md_st;

namespace zelpor::ws {

inline constexpr uint8_t kContentAlert = 21;
inline constexpr uint8_t kContentHandshake = 22;
inline constexpr uint8_t kContentApplicationData = 23;

inline constexpr uint8_t kHandshakeNewSessionTicket = 4;
inline constexpr uint8_t kHandshakeKeyUpdate = 24;
inline constexpr uint8_t kKeyUpdateNotRequested = 0;
inline constexpr uint8_t kKeyUpdateRequested = 1;

inline constexpr std::size_t kHandshakeHeaderLength = 4;
// A handshake message after the handshake is at most this long here (a
// ticket, a KeyUpdate).
inline constexpr std::size_t kMaxPostHandshakeMessage = 1 << 16;

inline constexpr uint8_t kAlertCloseNotify = 0;
inline constexpr uint8_t kAlertUserCanceled = 90;

// The TLS library's limits on what a peer may send without data, so that it
// cannot keep a reader busy for nothing: empty records in a row (more fail),
// and warning alerts (user_canceled) with no data record between them (the
// last of them fails).
inline constexpr unsigned kMaxEmptyRecords = 32;
inline constexpr unsigned kMaxWarningAlerts = 5;

inline constexpr std::size_t kRecordHeaderLength = 5;
inline constexpr std::size_t kMaxPlaintext = 16384;                 // 2^14
inline constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;  // 2^14 + 256
inline constexpr std::size_t kMaxRecord = kRecordHeaderLength + kMaxCiphertext;
inline constexpr std::size_t kAeadTagLength = 16;
inline constexpr std::size_t kAeadIvLength = 12;
inline constexpr std::size_t kMaxSecretLength = 48;

// The three TLS 1.3 suites this layer speaks, by their code points.
inline constexpr uint16_t kTlsAes128GcmSha256 = 0x1301;
inline constexpr uint16_t kTlsAes256GcmSha384 = 0x1302;
inline constexpr uint16_t kTlsChacha20Poly1305Sha256 = 0x1303;

// True for the suites above.
bool record_suite_supported(uint16_t suite) noexcept;

// A traffic secret; its bytes are wiped when it is dropped or replaced.
class TrafficSecret {
 public:
  TrafficSecret() = default;
  ~TrafficSecret();
  TrafficSecret(const TrafficSecret&) = delete;
  TrafficSecret& operator=(const TrafficSecret&) = delete;

  // From the hexadecimal digits of a key log line; false when they are not
  // a secret's.
  bool assign_hex(std::string_view hex);
  bool empty() const noexcept { return length_ == 0; }
  std::span<const uint8_t> bytes() const noexcept { return {bytes_.data(), length_}; }
  std::span<uint8_t> resize(std::size_t length) noexcept;

 private:
  std::array<uint8_t, kMaxSecretLength> bytes_{};
  std::size_t length_ = 0;
};

// The traffic secrets of a connection's first application keys, caught
// from the TLS library's key log lines.
struct ApplicationSecrets {
  TrafficSecret client;
  TrafficSecret server;
  // A KeyUpdate passed through the TLS library: these secrets are spent.
  bool spent = false;

  // Keeps the secret of a CLIENT_TRAFFIC_SECRET_0 or SERVER_TRAFFIC_SECRET_0
  // line that names the connection's `client_random`; other lines are
  // passed over.
  void take_key_log_line(std::string_view line, std::span<const uint8_t> client_random);
};

// One direction's keys: the secret they come from (for KeyUpdate), the
// write key and IV, and the sequence number of the next record.
class TrafficKeys {
 public:
  TrafficKeys() = default;
  ~TrafficKeys();
  TrafficKeys(const TrafficKeys&) = delete;
  TrafficKeys& operator=(const TrafficKeys&) = delete;

  // Keys of `suite` from `secret`, the next record being number `sequence`.
  // False for another suite, a secret of the wrong size, or a failed
  // derivation.
  bool derive(uint16_t suite, std::span<const uint8_t> secret, uint64_t sequence);
  // The next generation: secret = HKDF-Expand-Label(secret, "traffic upd"),
  // keys from it, the sequence back to 0.
  bool update();

  const evp_cipher_st* cipher() const noexcept { return cipher_; }
  // The suite's AEAD is AES-GCM (AES-128 or AES-256).
  bool aes_gcm() const noexcept { return suite_ == kTlsAes128GcmSha256 || suite_ == kTlsAes256GcmSha384; }
  std::span<const uint8_t> key() const noexcept { return {key_.data(), key_length_}; }
  // The nonce of the next record, and the sequence number counted on; false
  // once the sequence numbers are spent.
  bool next_nonce(std::array<uint8_t, kAeadIvLength>& nonce) noexcept;
  // Changes whenever the keys do.
  uint64_t generation() const noexcept { return generation_; }

 private:
  bool derive_keys();

  uint16_t suite_ = 0;
  const evp_md_st* digest_ = nullptr;
  const evp_cipher_st* cipher_ = nullptr;
  TrafficSecret secret_;
  std::array<uint8_t, 32> key_{};
  std::size_t key_length_ = 0;
  std::array<uint8_t, kAeadIvLength> iv_{};
  uint64_t sequence_ = 0;
  uint64_t generation_ = 0;
  bool spent_ = false;
};

// The reason codes of the TLS library for the failures met here, so that
// callers see the same error texts as before the hand-over.
enum class RecordFault {
  BadRecordMac,
  RecordOverflow,
  UnexpectedRecord,
  UnexpectedMessage,
  BadKeyUpdate,
  RecordTooSmall,        // more empty records in a row than allowed
  TooManyWarningAlerts,  // as many warning alerts in a row as allowed
  InternalError,
};
// The TLS alert a fault is answered with.
uint8_t alert_of(RecordFault fault) noexcept;

// An AEAD context held for the records of one read or one write, keyed
// once; made when the records come and dropped when they are done.
class RecordCipher {
 public:
  // Which AEAD seals and opens: AES-GCM of aes_gcm.h for an AES-GCM suite
  // where it is available, else libcrypto's; or libcrypto's always.
  enum class Aead { Fastest, Libcrypto };
  explicit RecordCipher(bool sealing, Aead aead = Aead::Fastest);
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // Seals one record: `type` after the plaintext pieces (at most
  // kMaxPlaintext bytes in all) into `out`, which has room for the header,
  // the pieces, the type byte and the tag and does not overlap the pieces.
  // The record's length, or nullopt.
  std::optional<std::size_t> seal(TrafficKeys& keys, uint8_t type,
                                  std::span<const std::span<const uint8_t>> pieces, uint8_t* out);
  // Opens the whole record at `record` in place. Its inner content is left
  // at record + kRecordHeaderLength. A record too short to hold a type and
  // a tag fails as a bad record MAC.
  struct Opened {
    uint8_t type = 0;
    std::size_t length = 0;
  };
  std::optional<Opened> open(TrafficKeys& keys, std::span<uint8_t> record, RecordFault& fault);

 private:
  bool key_for(const TrafficKeys& keys);

  // One of the two, made at the first record.
  std::optional<AesGcm> gcm_;
  evp_cipher_ctx_st* ctx_ = nullptr;
  bool sealing_;
  Aead aead_;
  const TrafficKeys* keyed_for_ = nullptr;
  uint64_t keyed_generation_ = 0;
};

// What the handshake messages of one record came to: a fault, or the
// messages read, the last perhaps a KeyUpdate.
struct PostHandshakeMessages {
  std::optional<RecordFault> fault;
  // The record ended with a KeyUpdate: the read keys are renewed from the
  // next record on, and when `update_requested` the peer asks for ours.
  bool key_update = false;
  bool update_requested = false;
};

// Reads the handshake messages that may come after the handshake from the
// content of one handshake record: tickets are passed over, a KeyUpdate
// must end its record, anything else is a fault. A message may span
// records: `carried` holds the start of one that earlier records began, and
// is left holding the start of one this record does not finish.
PostHandshakeMessages read_post_handshake(std::vector<uint8_t>& carried, std::span<const uint8_t> content);

// The length of the whole record whose header starts `header` (five
// bytes), or nullopt when no TLS 1.3 application record has that header.
std::optional<std::size_t> record_length(const uint8_t* header, RecordFault& fault) noexcept;

// Counts the records of one direction of a TLS byte stream as its bytes
// pass, and says whether it stands between two records.
class RecordCounter {
 public:
  void pass(const uint8_t* data, std::size_t n) noexcept;
  uint64_t records() const noexcept { return records_; }
  bool between_records() const noexcept { return header_have_ == 0 && body_left_ == 0; }

 private:
  std::array<uint8_t, kRecordHeaderLength> header_{};
  std::size_t header_have_ = 0;
  std::size_t body_left_ = 0;
  uint64_t records_ = 0;
};

}  // namespace zelpor::ws
