/*
 * Seals and opens TLS 1.3 records without going through an SSL object. ApplicationSecrets picks
 * the two traffic secrets out of key log lines, TrafficKeys expands a secret into a key and IV,
 * and RecordCipher takes a fresh nonce from those keys for each record. The sequence number must
 * stay in step with the peer, so records have to be handled in order. After a KeyUpdate,
 * TrafficKeys::update() moves to the next secret, and RecordCipher notices through the generation
 * number. Record borders are found from the plain headers alone, without decrypting.
 */
#include "ws/tls_records.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/ssl.h>

#include "core/byte_order.h"
#include "core/text.h"

namespace zelpor::ws {
namespace {

constexpr std::size_t kSha256Length = 32;
constexpr std::size_t kSha384Length = 48;
constexpr uint16_t kLegacyRecordVersion = 0x0303;
// From this much plaintext on, AES-GCM seals a record from its pieces where
// they lie; below it gathering them into the record first costs less.
constexpr std::size_t kSealedWhereItLies = 1024;

// What a suite is made of: its hash (for the key schedule) and its AEAD.
struct SuiteParts {
  const char* digest;
  const char* cipher;
  // Also the length of the suite's traffic secrets; derive() refuses a secret of another size.
  std::size_t hash_length;
  std::size_t key_length;
};

std::optional<SuiteParts> suite_parts(uint16_t suite) noexcept {
  switch (suite) {
    case kTlsAes128GcmSha256:
      return SuiteParts{"SHA256", "AES-128-GCM", kSha256Length, 16};
    case kTlsAes256GcmSha384:
      return SuiteParts{"SHA384", "AES-256-GCM", kSha384Length, 32};
    case kTlsChacha20Poly1305Sha256:
      return SuiteParts{"SHA256", "ChaCha20-Poly1305", kSha256Length, 32};
    default:
      return std::nullopt;
  }
}

// Fetched once, kept for the life of the process.
const EVP_MD* fetched_digest(const char* name) {
  // Both digests are fetched on the first call. Any name but "SHA256" yields SHA-384, so pass only
  // names from suite_parts(). A failed fetch stays null, and expand_label() then returns false.
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  return std::strcmp(name, "SHA256") == 0 ? sha256 : sha384;
}

const EVP_CIPHER* fetched_cipher(const char* name) {
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (std::strcmp(name, "AES-128-GCM") == 0) return aes128;
  if (std::strcmp(name, "AES-256-GCM") == 0) return aes256;
  return chacha;
}

EVP_KDF* fetched_hkdf() {
  static EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return hkdf;
}

// HKDF-Expand-Label(secret, label, "", out.size()).
bool expand_label(const EVP_MD* digest, std::span<const uint8_t> secret, std::string_view label,
                  std::span<uint8_t> out) {
  static constexpr std::string_view kLabelPrefix = "tls13 ";
  // Room for the output length, the label length, up to 255 label bytes and the empty context. A
  // 16-byte "key" is encoded as 00 10, 09, "tls13 key", 00, which is 13 bytes. Prefix and label
  // together must not exceed 255.
  std::array<uint8_t, 2 + 1 + 255 + 1> info{};
  std::size_t n = 0;
  core::store_be16(info.data(), static_cast<uint32_t>(out.size()));
  n += 2;
  info[n++] = static_cast<uint8_t>(kLabelPrefix.size() + label.size());
  std::memcpy(info.data() + n, kLabelPrefix.data(), kLabelPrefix.size());
  n += kLabelPrefix.size();
  std::memcpy(info.data() + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;  // no context

  EVP_KDF* kdf = fetched_hkdf();
  EVP_KDF_CTX* ctx = kdf && digest ? EVP_KDF_CTX_new(kdf) : nullptr;
  if (!ctx) return false;
  // The traffic secret is already a pseudorandom key; running the extract step as well would give
  // keys the peer does not have.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(digest)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), n),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

}  // namespace

bool record_suite_supported(uint16_t suite) noexcept { return suite_parts(suite).has_value(); }

// OPENSSL_cleanse is not optimised away, as a plain memset on a dying object can be. The whole
// array is wiped, not just the length in use.
TrafficSecret::~TrafficSecret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool TrafficSecret::assign_hex(std::string_view hex) {
  // Refused before anything is touched, so an earlier secret stays in place.
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() / 2 > bytes_.size()) return false;
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    const int high = core::hex_digit_value(hex[2 * i]);
    const int low = core::hex_digit_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) {
      // Wipes the bytes decoded so far, so that a bad digit does not leave half a secret behind.
      resize(0);
      return false;
    }
    // "a7" gives 10 << 4 | 7 = 0xA7.
    bytes_[i] = static_cast<uint8_t>(high << 4 | low);
  }
  length_ = hex.size() / 2;
  return true;
}

// The old contents are wiped first, so the bytes to be written must not come from this same
// object. A length beyond the array is cut to its size, which the returned span shows.
std::span<uint8_t> TrafficSecret::resize(std::size_t length) noexcept {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
  length_ = std::min(length, bytes_.size());
  return {bytes_.data(), length_};
}

// Reads a line of the form label, client random in hex, secret in hex, with single spaces between.
// Other labels and lines with another connection's random are ignored.
void ApplicationSecrets::take_key_log_line(std::string_view line, std::span<const uint8_t> client_random) {
  const std::size_t label_end = line.find(' ');
  if (label_end == std::string_view::npos) return;
  const std::string_view label = line.substr(0, label_end);
  TrafficSecret* secret = label == "CLIENT_TRAFFIC_SECRET_0"   ? &client
                          : label == "SERVER_TRAFFIC_SECRET_0" ? &server
                                                               : nullptr;
  if (!secret) return;
  const std::string_view rest = line.substr(label_end + 1);
  const std::size_t random_end = rest.find(' ');
  // A 32-byte random must take exactly 64 digits. This also keeps the indexes in the loop below
  // within the line.
  if (random_end == std::string_view::npos || random_end != client_random.size() * 2) return;
  for (std::size_t i = 0; i < client_random.size(); ++i) {
    const int high = core::hex_digit_value(rest[2 * i]);
    const int low = core::hex_digit_value(rest[2 * i + 1]);
    if (high < 0 || low < 0 || static_cast<uint8_t>(high << 4 | low) != client_random[i]) return;
  }
  // The rest of the line must be hex digits only, so the line has to come without its line ending.
  secret->assign_hex(rest.substr(random_end + 1));
}

TrafficKeys::~TrafficKeys() {
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(iv_.data(), iv_.size());
}

// The sequence is the number of the next record, so keys can take over a direction in which
// records have already passed. The secret must not be a view of secret_, which resize() wipes
// before the copy.
bool TrafficKeys::derive(uint16_t suite, std::span<const uint8_t> secret, uint64_t sequence) {
  const auto parts = suite_parts(suite);
  if (!parts || secret.size() != parts->hash_length) return false;
  suite_ = suite;
  digest_ = fetched_digest(parts->digest);
  cipher_ = fetched_cipher(parts->cipher);
  key_length_ = parts->key_length;
  std::memcpy(secret_.resize(secret.size()).data(), secret.data(), secret.size());
  sequence_ = sequence;
  spent_ = false;
  return cipher_ && derive_keys();
}

bool TrafficKeys::derive_keys() {
  // Raised before the expansion, so a RecordCipher keyed earlier does not take its old key for the
  // current one.
  ++generation_;
  return expand_label(digest_, secret_.bytes(), "key", {key_.data(), key_length_}) &&
         expand_label(digest_, secret_.bytes(), "iv", iv_);
}

bool TrafficKeys::update() {
  if (!digest_) return false;
  // The next secret needs its own buffer because the current one is the input of the expansion. If
  // that expansion fails, the current keys and sequence are unchanged.
  TrafficSecret next;
  if (!expand_label(digest_, secret_.bytes(), "traffic upd", next.resize(secret_.bytes().size())))
    return false;
  std::memcpy(secret_.resize(next.bytes().size()).data(), next.bytes().data(), next.bytes().size());
  // Record numbers start again at 0 under each new key.
  sequence_ = 0;
  spent_ = false;
  return derive_keys();
}

bool TrafficKeys::next_nonce(std::array<uint8_t, kAeadIvLength>& nonce) noexcept {
  if (spent_) return false;
  nonce = iv_;
  std::array<uint8_t, 8> sequence{};
  core::store_be64(sequence.data(), sequence_);
  // The big-endian sequence number is XORed into the last eight bytes of the IV. Number 1 changes
  // only the last byte, number 256 only the one before it.
  for (std::size_t i = 0; i < sequence.size(); ++i) nonce[kAeadIvLength - sequence.size() + i] ^= sequence[i];
  // After number 2^64 - 1 the counter wraps to 0. Going on would repeat a nonce under the same
  // key, so none is given out until derive() or update() succeeds in setting a new secret.
  if (++sequence_ == 0) spent_ = true;
  return true;
}

uint8_t alert_of(RecordFault fault) noexcept {
  // Several faults share an alert, so the alert sent does not tell which check failed.
  switch (fault) {
    case RecordFault::BadRecordMac:
      return SSL3_AD_BAD_RECORD_MAC;
    case RecordFault::RecordOverflow:
      return TLS1_AD_RECORD_OVERFLOW;
    case RecordFault::UnexpectedRecord:
    case RecordFault::UnexpectedMessage:
    case RecordFault::RecordTooSmall:
    case RecordFault::TooManyWarningAlerts:
      return SSL3_AD_UNEXPECTED_MESSAGE;
    case RecordFault::BadKeyUpdate:
      return SSL3_AD_ILLEGAL_PARAMETER;
    case RecordFault::InternalError:
      break;
  }
  return TLS1_AD_INTERNAL_ERROR;
}

RecordCipher::RecordCipher(bool sealing, Aead aead) : sealing_(sealing), aead_(aead) {}

RecordCipher::~RecordCipher() { EVP_CIPHER_CTX_free(ctx_); }

bool RecordCipher::key_for(const TrafficKeys& keys) {
  // The key set-up is kept while both the keys object and its generation are the same; update() or
  // another derive() forces a new one.
  if (keyed_for_ == &keys && keyed_generation_ == keys.generation()) return true;
  // Cleared first, so that a failure below is not mistaken for a finished set-up on the next call.
  keyed_for_ = nullptr;
  if (aead_ == Aead::Fastest && keys.aes_gcm() && AesGcm::available()) {
    if (!gcm_) gcm_.emplace();
    if (!gcm_->set_key(keys.key())) return false;
  } else {
    // seal() and open() choose their path by whether gcm_ is set, so it must be empty when the EVP
    // context is the one keyed.
    gcm_.reset();
    if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_ || !keys.cipher() ||
        EVP_CipherInit_ex(ctx_, keys.cipher(), nullptr, keys.key().data(), nullptr, sealing_ ? 1 : 0) != 1)
      return false;
  }
  keyed_for_ = &keys;
  keyed_generation_ = keys.generation();
  return true;
}

std::optional<std::size_t> RecordCipher::seal(TrafficKeys& keys, uint8_t type,
                                              std::span<const std::span<const uint8_t>> pieces,
                                              uint8_t* out) {
  std::size_t plaintext = 0;
  for (const auto piece : pieces) plaintext += piece.size();
  if (plaintext > kMaxPlaintext) return std::nullopt;
  // The body holds the plaintext, one inner type byte and the tag: 100 bytes give 100 + 1 + 16 =
  // 117, a record of 122 with its header. The buffer at out must have room for that.
  const std::size_t body = plaintext + 1 + kAeadTagLength;
  out[0] = kContentApplicationData;
  core::store_be16(out + 1, kLegacyRecordVersion);
  // The header is complete before sealing because it is authenticated as additional data.
  core::store_be16(out + 3, static_cast<uint32_t>(body));

  std::array<uint8_t, kAeadIvLength> nonce{};
  // The nonce is used up even when a later step fails, so it cannot serve two records.
  if (!key_for(keys) || !keys.next_nonce(nonce)) return std::nullopt;
  if (gcm_) {
    const std::span<uint8_t, kAeadTagLength> tag(out + kRecordHeaderLength + plaintext + 1, kAeadTagLength);
    if (plaintext >= kSealedWhereItLies) {
      gcm_->seal_gathered(nonce, {out, kRecordHeaderLength}, pieces, type, out + kRecordHeaderLength, tag);
      return kRecordHeaderLength + body;
    }
    uint8_t* at = out + kRecordHeaderLength;
    for (const auto piece : pieces) {
      if (piece.empty()) continue;
      std::memcpy(at, piece.data(), piece.size());
      at += piece.size();
    }
    *at = type;
    gcm_->seal(nonce, {out, kRecordHeaderLength}, {out + kRecordHeaderLength, plaintext + 1}, tag);
    return kRecordHeaderLength + body;
  }
  int n = 0;
  // Null cipher and key keep those set by key_for(), and -1 keeps the direction; only the nonce
  // changes. The update without an output buffer feeds the header in as additional data.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), -1) != 1 ||
      EVP_CipherUpdate(ctx_, nullptr, &n, out, kRecordHeaderLength) != 1)
    return std::nullopt;
  uint8_t* at = out + kRecordHeaderLength;
  for (const auto piece : pieces) {
    if (piece.empty()) continue;
    if (EVP_CipherUpdate(ctx_, at, &n, piece.data(), static_cast<int>(piece.size())) != 1)
      return std::nullopt;
    at += n;
  }
  if (EVP_CipherUpdate(ctx_, at, &n, &type, 1) != 1) return std::nullopt;
  at += n;
  if (EVP_CipherFinal_ex(ctx_, at, &n) != 1) return std::nullopt;
  at += n;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kAeadTagLength, at) != 1) return std::nullopt;
  at += kAeadTagLength;
  // The header announced the length before sealing, so the bytes written must match it.
  if (static_cast<std::size_t>(at - out) != kRecordHeaderLength + body) return std::nullopt;
  return kRecordHeaderLength + body;
}

std::optional<RecordCipher::Opened> RecordCipher::open(TrafficKeys& keys, std::span<uint8_t> record,
                                                       RecordFault& fault) {
  // The shortest record holds just the inner type and the tag. The check also keeps the
  // subtraction below from wrapping.
  if (record.size() < kRecordHeaderLength + 1 + kAeadTagLength) {
    fault = RecordFault::BadRecordMac;
    return std::nullopt;
  }
  const std::size_t sealed = record.size() - kRecordHeaderLength - kAeadTagLength;
  uint8_t* body = record.data() + kRecordHeaderLength;
  std::array<uint8_t, kAeadIvLength> nonce{};
  // Set in advance for the set-up failures below; a failed authentication replaces it with
  // BadRecordMac.
  fault = RecordFault::InternalError;
  if (!key_for(keys) || !keys.next_nonce(nonce)) return std::nullopt;
  if (gcm_) {
    if (!gcm_->open(nonce, {record.data(), kRecordHeaderLength}, {body, sealed},
                    std::span<const uint8_t, kAeadTagLength>(body + sealed, kAeadTagLength))) {
      fault = RecordFault::BadRecordMac;
      return std::nullopt;
    }
  } else {
    int n = 0;
    int last = 0;
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), -1) != 1 ||
        EVP_CipherUpdate(ctx_, nullptr, &n, record.data(), kRecordHeaderLength) != 1 ||
        EVP_CipherUpdate(ctx_, body, &n, body, static_cast<int>(sealed)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kAeadTagLength, body + sealed) != 1)
      return std::nullopt;
    // The tag is checked only here, when the body has already been decrypted in place. Those bytes
    // must not be used if this fails.
    if (EVP_CipherFinal_ex(ctx_, body + n, &last) != 1 || static_cast<std::size_t>(n + last) != sealed) {
      fault = RecordFault::BadRecordMac;
      return std::nullopt;
    }
  }
  // The inner content type is the last byte that is not padding.
  std::size_t end = sealed;
  while (end > 0 && body[end - 1] == 0) --end;
  // Nothing but zeros means the record has no content type.
  if (end == 0) {
    fault = RecordFault::UnexpectedMessage;
    return std::nullopt;
  }
  // The limit is on the content alone, without the type byte and padding.
  if (end - 1 > kMaxPlaintext) {
    fault = RecordFault::RecordOverflow;
    return std::nullopt;
  }
  // For "hi", type 23 and two zeros, sealed is 5 and end is 3: the type is body[2] and the length
  // 2. The content stays in the record, right after the header.
  return Opened{body[end - 1], end - 1};
}

// The caller must have all kRecordHeaderLength bytes of the header. The version field is not
// examined.
std::optional<std::size_t> record_length(const uint8_t* header, RecordFault& fault) noexcept {
  if (header[0] != kContentApplicationData) {
    fault = RecordFault::UnexpectedRecord;
    return std::nullopt;
  }
  // A length field of 00 75 is 117, so the whole record takes 122 bytes.
  const std::size_t body = core::load_be16(header + 3);
  if (body > kMaxCiphertext) {
    fault = RecordFault::RecordOverflow;
    return std::nullopt;
  }
  if (body < 1 + kAeadTagLength) {
    fault = RecordFault::BadRecordMac;
    return std::nullopt;
  }
  return kRecordHeaderLength + body;
}

// Parses handshake messages that may be split across records, keeping an unfinished tail in
// carried for the next call. A KeyUpdate of five bytes split 3 + 2 leaves three bytes in carried
// and reports nothing; the second call joins them and sets key_update. A fault returns before
// carried is trimmed, so parsing cannot resume from it.
PostHandshakeMessages read_post_handshake(std::vector<uint8_t>& carried, std::span<const uint8_t> content) {
  std::span<const uint8_t> bytes = content;
  // Without a leftover the content is parsed where it lies, with no copy.
  if (!carried.empty()) {
    carried.insert(carried.end(), content.begin(), content.end());
    bytes = carried;
  }
  PostHandshakeMessages read;
  std::size_t at = 0;
  while (bytes.size() - at >= kHandshakeHeaderLength) {
    const uint8_t type = bytes[at];
    const std::size_t length =
        std::size_t{bytes[at + 1]} << 16 | std::size_t{bytes[at + 2]} << 8 | bytes[at + 3];
    // Checked as soon as the header is read, so carried does not grow while waiting for an
    // oversized message.
    if (length > kMaxPostHandshakeMessage) {
      read.fault = RecordFault::UnexpectedMessage;
      return read;
    }
    if (bytes.size() - at - kHandshakeHeaderLength < length) break;
    const auto message = bytes.subspan(at + kHandshakeHeaderLength, length);
    at += kHandshakeHeaderLength + length;
    if (type == kHandshakeNewSessionTicket) continue;
    if (type != kHandshakeKeyUpdate) {
      read.fault = RecordFault::UnexpectedMessage;
      return read;
    }
    if (length != 1 || message[0] > kKeyUpdateRequested) {
      read.fault = RecordFault::BadKeyUpdate;
      return read;
    }
    // New keys start with the next record: nothing may follow in this one.
    if (at != bytes.size()) {
      read.fault = RecordFault::UnexpectedMessage;
      return read;
    }
    read.key_update = true;
    read.update_requested = message[0] == kKeyUpdateRequested;
  }
  // When carried was in use, bytes points into it, so the parsed front is erased in place.
  // Otherwise only the unread tail is copied.
  if (at == bytes.size())
    carried = {};
  else if (carried.empty())
    carried.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  else
    carried.erase(carried.begin(), carried.begin() + static_cast<std::ptrdiff_t>(at));
  return read;
}

// Counts finished records in a stream cut at arbitrary points; the position within a header or
// body is kept between calls. After a header announcing 117 bytes and 100 of them, body_left_ is
// 17, and the record counts once those arrive.
void RecordCounter::pass(const uint8_t* data, std::size_t n) noexcept {
  while (n > 0) {
    if (body_left_ > 0) {
      const std::size_t step = std::min(n, body_left_);
      body_left_ -= step;
      data += step;
      n -= step;
      if (body_left_ == 0) ++records_;
      continue;
    }
    header_[header_have_++] = *data++;
    --n;
    if (header_have_ < kRecordHeaderLength) continue;
    header_have_ = 0;
    body_left_ = core::load_be16(header_.data() + 3);
    // An empty body never enters the branch above, so its record is counted here.
    if (body_left_ == 0) ++records_;
  }
}

}  // namespace zelpor::ws
