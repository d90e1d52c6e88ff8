/*
 * Turns a 64-byte init into a pair of AES-256-CTR streams and carries a client's bytes from one
 * encryption to another, finding the packet borders on the way. Parsing or generating an init
 * yields the streams; transcrypt_buffer then decrypts each read, cuts it with the state kept in
 * the PacketSplitter and appends whole packets, encrypted again, to a MessageBatch, and
 * crypt_buffer flushes the rest. A stream's position carries over between calls, so bytes must
 * pass through it once and in wire order, or all later output is garbled. The work is done either
 * by CPU instructions or by a libcrypto context, and apply picks by whether ctx_ is null.
 */
#include "mtproto/crypto.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <openssl/evp.h>

#include "core/byte_order.h"
#include "core/panic.h"
#include "core/random.h"

namespace zelpor::mtproto {

namespace {

using Digest = std::array<std::uint8_t, 32>;

// The key lies at 8..40, the IV at 40..56, the tag at 56..60 and the DC field at 60..62. Key
// material is read as sent, while tag and DC field are read only after decryption.
constexpr std::size_t kTagOffset = 56;
constexpr std::size_t kDcOffset = 60;
constexpr std::size_t kKeyOffset = 8;
constexpr std::size_t kIvOffset = 40;
constexpr std::size_t kKeyMaterialEnd = 56;

// Four-byte HTTP method prefixes, little-endian: "GET ", "HEAD", "POST", "OPTI".
constexpr std::uint32_t kHttpGet = 0x20544547;
constexpr std::uint32_t kHttpHead = 0x44414548;
constexpr std::uint32_t kHttpPost = 0x54534F50;
constexpr std::uint32_t kHttpOpti = 0x4954504F;

using core::load_le32;
using core::store_le32;

std::int16_t load_le16_signed(const std::uint8_t* p) noexcept {
  return static_cast<std::int16_t>(core::load_le16(p));
}

void store_le16_signed(std::uint8_t* p, std::int16_t v) noexcept {
  core::store_le16(p, static_cast<std::uint16_t>(v));
}

const EVP_CIPHER* aes_256_ctr() {
  // Fetched once, on first use, and kept for the life of the process; initialization of a local
  // static is thread-safe.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  if (cipher == nullptr) core::panic("AES-256-CTR is not available");
  return cipher;
}

const EVP_MD* sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) core::panic("SHA-256 is not available");
  return md;
}

// SHA-256(material followed by secret).
Digest key_digest(ConstByteSpan material, ConstByteSpan secret) {
  Digest out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  // The chain stops at the first failing step. An empty secret skips its update, so the digest
  // then covers the material alone.
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, material.data(), material.size()) == 1 &&
                  (secret.empty() || EVP_DigestUpdate(ctx, secret.data(), secret.size()) == 1) &&
                  EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != out.size()) core::panic("SHA-256 digest failed");
  return out;
}

// Init bytes 8..56 in reverse order: the key material of the opposite direction.
std::array<std::uint8_t, 48> reversed_key_material(std::span<const std::uint8_t, kInitSize> init) {
  std::array<std::uint8_t, 48> r{};
  // Init byte 55 becomes byte 0 and init byte 8 becomes byte 47, so the first 32 bytes serve as
  // the opposite key and the last 16 as its IV.
  std::reverse_copy(init.begin() + kKeyOffset, init.begin() + kKeyMaterialEnd, r.begin());
  return r;
}

AesCtrStream stream_from(ConstByteSpan key, ConstByteSpan iv) {
  return AesCtrStream(key.first<AesCtrStream::kKeySize>(), iv.first<AesCtrStream::kIvSize>());
}

// The first 64 keystream bytes of the direction an init was sent in.
InitPacket secretless_keystream(ConstByteSpan init) {
  // Encrypting zeros leaves the keystream itself. The init must hold at least 56 bytes, which
  // callers check first.
  InitPacket ks{};
  auto stream = stream_from(init.subspan(kKeyOffset, 32), init.subspan(kIvOffset, 16));
  stream.apply(ks);
  return ks;
}

}  // namespace

// ---- AesCtrStream --------------------------------------------------------

AesCtrStream::AesCtrStream(std::span<const std::uint8_t, kKeySize> key,
                           std::span<const std::uint8_t, kIvSize> iv) {
  std::copy(key.begin(), key.end(), key_.begin());
  std::copy(iv.begin(), iv.end(), iv_.begin());
  // The key has to be in place before this line and the next, since both the round keys and a
  // libcrypto context are made from it.
  if (core::aes::cpu_engine() != core::aes::Engine::None) round_keys_ = core::aes::expand_key(key_);
  start_at_block(iv_);
}

// The context changes owner and the source is left with null, so it is freed once. The key and
// keystream state are copied, and the source's copies stay until its own destructor wipes them. A
// moved-from stream is fit only for destruction or assignment.
AesCtrStream::AesCtrStream(AesCtrStream&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      key_(other.key_),
      iv_(other.iv_),
      position_(other.position_),
      round_keys_(other.round_keys_),
      counter_(other.counter_),
      spare_(other.spare_) {}

AesCtrStream& AesCtrStream::operator=(AesCtrStream&& other) noexcept {
  if (this != &other) {
    // The old context is freed before its pointer is replaced; the self-move test above keeps this
    // from freeing the context about to be taken.
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    key_ = other.key_;
    iv_ = other.iv_;
    position_ = other.position_;
    round_keys_ = other.round_keys_;
    counter_ = other.counter_;
    spare_ = other.spare_;
  }
  return *this;
}

AesCtrStream::~AesCtrStream() {
  EVP_CIPHER_CTX_free(ctx_);
  // OPENSSL_cleanse is used because a plain fill just before the object dies may be dropped by the
  // compiler.
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(round_keys_.data(), round_keys_.size());
  OPENSSL_cleanse(spare_.data(), spare_.size());
}

// Leaves position_ alone, so a caller that starts anywhere but at the IV must set it. Called again
// on the same stream, it reuses the context and restarts it at the new block.
void AesCtrStream::start_at_block(std::span<const std::uint8_t, kIvSize> counter_block) {
  if (core::aes::cpu_engine() != core::aes::Engine::None) {
    counter_ = aes_ctr::counter_from_block(counter_block);
    return;
  }
  if (ctx_ == nullptr) ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr ||
      EVP_EncryptInit_ex2(ctx_, aes_256_ctr(), key_.data(), counter_block.data(), nullptr) != 1)
    core::panic("AES-256-CTR set-up failed");
}

AesCtrStream AesCtrStream::clone() const {
  AesCtrStream twin(key_, iv_);
  // Counter block = IV + position / 16 as one 128-bit big-endian number.
  Iv block = iv_;
  // At position 100, 6 is added to the block and 4 bytes are left for the step below. If the last
  // IV byte is 0xFE, the sum is 0x104: 0x04 is stored and 1 is carried into the byte before it.
  std::uint64_t add = position_ / 16;
  for (int i = kIvSize - 1; i >= 0 && add != 0; --i) {
    const std::uint64_t sum = block[i] + (add & 0xFF);
    block[i] = static_cast<std::uint8_t>(sum);
    add = (add >> 8) + (sum >> 8);
  }
  twin.start_at_block(block);
  // Running up to 15 throwaway bytes through the twin brings it to the right place inside the
  // block and fills its spare keystream. The true position is set afterwards, because apply has
  // counted only these bytes.
  std::array<std::uint8_t, 16> used{};
  twin.apply(std::span(used).first(position_ % 16));
  twin.position_ = position_;
  return twin;
}

void AesCtrStream::apply(ByteSpan data) noexcept {
  if (ctx_ == nullptr) {
    // apply_with advances position_ itself, hence the return before the addition at the end.
    apply_with(data.data(), data.data(), data.size(), nullptr, nullptr);
    return;
  }
  // EVP_EncryptUpdate takes its length as an int, so larger buffers go through in pieces of 1 GiB.
  constexpr std::size_t kStep = std::size_t{1} << 30;
  std::uint8_t* p = data.data();
  for (std::size_t left = data.size(); left > 0;) {
    const std::size_t n = std::min(left, kStep);
    int out_len = 0;
    if (EVP_EncryptUpdate(ctx_, p, &out_len, p, static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(out_len) != n)
      core::panic("AES-256-CTR update failed");
    p += n;
    left -= n;
  }
  position_ += data.size();
}

// The head finishes the block in use from the spare keystream, whole
// blocks go through the instructions, and the tail starts the next block,
// whose keystream becomes the spare.
void AesCtrStream::apply_with(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, AesCtrStream* second,
                              const Mask* mask) noexcept {
  using core::aes::kBlock;
  const core::aes::Engine engine = core::aes::cpu_engine();
  const aes_ctr::Keystream first_keys{&round_keys_, &counter_};
  const aes_ctr::Keystream second_keys{second ? &second->round_keys_ : nullptr,
                                       second ? &second->counter_ : nullptr};
  constexpr std::array<std::uint8_t, kBlock> kNoPattern{};
  // The keystream bytes of the spares, and the mask, at byte i.
  auto spare_bytes = [&](std::size_t i, std::size_t in_block) {
    std::uint8_t k = spare_[in_block];
    if (second) k ^= second->spare_[in_block];
    if (mask) k ^= (*mask)[i % mask->size()];
    return k;
  };
  // With position 20 and n 40, the offset is 4: 12 head bytes finish the block, one whole block
  // follows, and 12 tail bytes open the next. The position becomes 60, whose offset 12 is the
  // first unused spare byte.
  const std::size_t offset = position_ % kBlock;
  std::size_t done = 0;
  if (offset != 0) {
    done = std::min(n, kBlock - offset);
    for (std::size_t i = 0; i < done; ++i) dst[i] = src[i] ^ spare_bytes(i, offset + i);
  }
  const std::size_t blocks = (n - done) / kBlock;
  // The pattern is the mask turned so that it stays aligned to the first byte of the data: after a
  // head of 13 bytes it begins with mask byte 1. One pattern fits all blocks because 16 is a
  // multiple of the mask's 4 bytes.
  std::array<std::uint8_t, kBlock> pattern{};
  if (mask)
    for (std::size_t j = 0; j < kBlock; ++j) pattern[j] = (*mask)[(done + j) % mask->size()];
  aes_ctr::xor_blocks(engine, dst + done, src + done, blocks, first_keys, second_keys, pattern);
  done += blocks * kBlock;
  if (done < n) {
    // XOR into zeros yields the bare keystream. Each stream keeps its own spare, without the mask,
    // so that either can later go on alone or beside another stream. The head must be done by now,
    // as this overwrites the spare it used.
    spare_.fill(0);
    aes_ctr::xor_blocks(engine, spare_.data(), spare_.data(), 1, first_keys, {nullptr, nullptr}, kNoPattern);
    if (second) {
      second->spare_.fill(0);
      aes_ctr::xor_blocks(engine, second->spare_.data(), second->spare_.data(), 1, second_keys,
                          {nullptr, nullptr}, kNoPattern);
    }
    for (std::size_t i = done; i < n; ++i) dst[i] = src[i] ^ spare_bytes(i, i - done);
  }
  position_ += n;
  if (second) second->position_ += n;
}

void apply_keystreams(ByteSpan data, AesCtrStream& first, AesCtrStream& second,
                      const AesCtrStream::Mask* mask) noexcept {
  copy_through_keystreams(data.data(), data.data(), data.size(), first, second, mask);
}

void copy_through_keystreams(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, AesCtrStream& first,
                             AesCtrStream& second, const AesCtrStream::Mask* mask) noexcept {
  if (first.ctx_ == nullptr && second.ctx_ == nullptr) {
    // One pass needs equal offsets, because apply_with indexes both spares with the first stream's
    // offset. Positions 64 and 0 qualify, both being at offset 0.
    if (first.position_ % core::aes::kBlock == second.position_ % core::aes::kBlock) {
      first.apply_with(dst, src, n, &second, mask);
    } else {
      // The mask goes into the first pass only; applying it in both would cancel it.
      first.apply_with(dst, src, n, nullptr, mask);
      second.apply({dst, n});
    }
    return;
  }
  // The copy is skipped for in-place work, since memcpy must not be given overlapping ranges.
  if (dst != src) std::memcpy(dst, src, n);
  first.apply({dst, n});
  second.apply({dst, n});
  if (mask)
    for (std::size_t i = 0; i < n; ++i) dst[i] ^= (*mask)[i % mask->size()];
}

// ---- init packets --------------------------------------------------------

std::optional<TransportTag> transport_tag_from_u32(std::uint32_t value) noexcept {
  // The number becomes a TransportTag only on an exact match, so callers never hold a tag outside
  // the three listed.
  switch (value) {
    case static_cast<std::uint32_t>(TransportTag::Abridged):
      return TransportTag::Abridged;
    case static_cast<std::uint32_t>(TransportTag::Intermediate):
      return TransportTag::Intermediate;
    case static_cast<std::uint32_t>(TransportTag::PaddedIntermediate):
      return TransportTag::PaddedIntermediate;
    default:
      return std::nullopt;
  }
}

std::string_view client_init_error_text(ClientInitError error) noexcept {
  switch (error) {
    case ClientInitError::UnknownTransportTag:
      return "unknown transport tag";
  }
  return "unknown transport tag";
}

rt::Result<ClientStreams, ClientInitError> parse_client_init(std::span<const std::uint8_t, kInitSize> init,
                                                             ConstByteSpan secret) {
  // Only the 32 key bytes are hashed with the secret; the IV is used as it stands in the init.
  const Digest dec_key = key_digest(init.subspan(kKeyOffset, 32), secret);
  AesCtrStream decryptor(dec_key, init.subspan<kIvOffset, 16>());
  InitPacket plain;
  std::copy(init.begin(), init.end(), plain.begin());
  // Decrypting a copy of the whole init, not just its end, leaves the decryptor at position 64,
  // where the client's next byte belongs.
  decryptor.apply(plain);

  // A wrong secret gives a wrong keystream, so it normally shows up here as an unknown tag.
  const auto tag = transport_tag_from_u32(load_le32(plain.data() + kTagOffset));
  if (!tag) return rt::err(ClientInitError::UnknownTransportTag);
  // The DC field is handed on unchecked, so its range is for the caller to judge.
  const std::int16_t dc_field = load_le16_signed(plain.data() + kDcOffset);

  const auto reversed = reversed_key_material(init);
  const Digest enc_key = key_digest(std::span(reversed).first(32), secret);
  AesCtrStream encryptor(enc_key, std::span(reversed).subspan<32, 16>());
  return ClientStreams{std::move(decryptor), std::move(encryptor), *tag, dc_field};
}

bool is_forbidden_init_prefix(std::span<const std::uint8_t, kInitSize> r) noexcept {
  if (r[0] == 0xEF) return true;
  // The abridged tag has no case here because its first byte, 0xEF, was already refused above.
  switch (load_le32(r.data())) {
    case kHttpGet:
    case kHttpHead:
    case kHttpPost:
    case kHttpOpti:
    case static_cast<std::uint32_t>(TransportTag::PaddedIntermediate):
    case static_cast<std::uint32_t>(TransportTag::Intermediate):
      return true;
    default:
      break;
  }
  if (r[0] == 0x16 && r[1] == 0x03 && r[2] == 0x01 && r[3] == 0x02) return true;
  return load_le32(r.data() + 4) == 0;
}

bool is_http_request(ConstByteSpan bytes) noexcept {
  // Too short an input also answers false, so a caller needs four bytes before taking that as a
  // final answer.
  if (bytes.size() < 4) return false;
  switch (load_le32(bytes.data())) {
    case kHttpGet:
    case kHttpHead:
    case kHttpPost:
    case kHttpOpti:
      return true;
    default:
      return false;
  }
}

UpstreamInit generate_upstream_init(TransportTag transport, std::int16_t dc_field) {
  InitPacket r;
  // Draws all 64 bytes again until the opening is acceptable, so the bytes that stay are untouched
  // random output.
  do core::random_bytes(r);
  while (is_forbidden_init_prefix(r));

  const std::span<const std::uint8_t, kInitSize> init_view(r);
  // Both streams depend only on bytes 8..56, which the tail written below does not change, so the
  // receiver derives the same keys.
  AesCtrStream encryptor(init_view.subspan<kKeyOffset, 32>(), init_view.subspan<kIvOffset, 16>());
  const auto reversed = reversed_key_material(init_view);
  AesCtrStream decryptor{std::span(reversed).first<32>(), std::span(reversed).subspan<32, 16>()};

  // The tail is four tag bytes, two DC bytes and two random bytes.
  std::array<std::uint8_t, 8> tail{};
  store_le32(tail.data(), static_cast<std::uint32_t>(transport));
  store_le16_signed(tail.data() + 4, dc_field);
  core::random_bytes(std::span(tail).last(2));

  // The whole init is encrypted to bring the encryptor to position 64, though only its last 8
  // bytes are used. If r holds 0x5A and encrypted 0x3C, the keystream byte is 0x66, and a tail
  // byte of 0xEF goes out as 0x89.
  InitPacket encrypted = r;
  encryptor.apply(encrypted);
  // Bytes 56..64 go out as the tail XOR keystream[56..64]; keystream = r ^ encrypted.
  for (std::size_t i = 0; i < tail.size(); ++i)
    r[kTagOffset + i] = tail[i] ^ r[kTagOffset + i] ^ encrypted[kTagOffset + i];
  return UpstreamInit{r, std::move(encryptor), std::move(decryptor)};
}

std::optional<Obfuscated2Header> decode_obfuscated2_header(ConstByteSpan bytes) {
  if (bytes.size() < kInitSize) return std::nullopt;
  // The key is taken straight from the init, so one made with a secret normally fails the tag test
  // below.
  const InitPacket ks = secretless_keystream(bytes);
  std::array<std::uint8_t, 6> plain{};
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = bytes[kTagOffset + i] ^ ks[kTagOffset + i];

  const auto tag = transport_tag_from_u32(load_le32(plain.data()));
  if (!tag) return std::nullopt;
  const std::int16_t dc_field = load_le16_signed(plain.data() + 4);
  // Widening first lets -32768 be negated without overflow. A field of -2 gives DC 2 with the
  // media flag, while 0 is refused by the range test.
  const std::int32_t dc = dc_field < 0 ? -std::int32_t{dc_field} : std::int32_t{dc_field};
  if (!((dc >= 1 && dc <= 5) || dc == 203)) return std::nullopt;
  return Obfuscated2Header{dc, dc_field < 0, *tag};
}

Bytes retarget_obfuscated2_header(ConstByteSpan bytes, std::int16_t dc_field) {
  Bytes out(bytes.begin(), bytes.end());
  // An input too short to be an init comes back as an unchanged copy.
  if (bytes.size() < kInitSize) return out;
  const InitPacket ks = secretless_keystream(bytes);
  std::array<std::uint8_t, 2> field{};
  store_le16_signed(field.data(), dc_field);
  // The keystream depends only on bytes 8..56, so these two bytes can be replaced while everything
  // else still decrypts as before.
  out[kDcOffset] = ks[kDcOffset] ^ field[0];
  out[kDcOffset + 1] = ks[kDcOffset + 1] ^ field[1];
  return out;
}

// ---- packet splitting ----------------------------------------------------

ConstByteSpan MessageBatch::operator[](std::size_t i) const noexcept {
  // ends_ holds running end offsets: messages of 5 and 3 bytes give 5 and 8, so message 1 is bytes
  // 5..8. The index must be below size(), and the view lasts only until the batch is changed.
  const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  return ConstByteSpan(bytes_).subspan(begin, ends_[i] - begin);
}

ByteSpan MessageBatch::operator[](std::size_t i) noexcept {
  const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  return ByteSpan(bytes_).subspan(begin, ends_[i] - begin);
}

void MessageBatch::clear() noexcept {
  bytes_.clear();
  ends_.clear();
}

// Builds messages at the end of a batch.
class MessageWriter {
 public:
  explicit MessageWriter(MessageBatch& batch) noexcept : batch_(batch) {}

  std::size_t end() const noexcept { return batch_.bytes_.size(); }
  // The span must be taken again after an append, which may move the buffer.
  ByteSpan tail_from(std::size_t begin) noexcept { return ByteSpan(batch_.bytes_).subspan(begin); }
  void append(ConstByteSpan bytes) { batch_.bytes_.insert(batch_.bytes_.end(), bytes.begin(), bytes.end()); }
  // The size must not fall below the last closed end, or that message would reach past the bytes.
  void truncate(std::size_t size) noexcept { batch_.bytes_.resize(size); }
  // Closes a message that ends at byte offset `end` of the batch.
  void close_message(std::size_t end) { batch_.ends_.push_back(end); }

  // Appends bytes, encrypts them in place and closes them as one message.
  void append_encrypted(ConstByteSpan bytes, AesCtrStream& encryptor) {
    // The start is noted before appending, so that earlier messages in the batch are not encrypted
    // a second time.
    const std::size_t begin = end();
    append(bytes);
    encryptor.apply(tail_from(begin));
    close_message(end());
  }

 private:
  MessageBatch& batch_;
};

// The size of the transport packet at the front of a buffer.
class PacketCutter {
 public:
  // Neither marker can be a real size, as a packet has at least a header byte and stays within
  // kMaxTransportPacket.
  static constexpr std::size_t kWait = 0;
  static constexpr std::size_t kFramingError = std::numeric_limits<std::size_t>::max();

  // Header plus payload length of the front packet, kWait while its length
  // is not yet known or its bytes not all buffered, kFramingError on a
  // length the transport cannot carry.
  static std::size_t front_packet_size(ConstByteSpan buf, TransportTag transport) noexcept {
    // The buffer must not be empty, since the abridged case reads its first byte at once; cut's
    // loop condition ensures that.
    std::size_t header = 0;
    std::size_t length = 0;
    switch (transport) {
      case TransportTag::Abridged:
        if ((buf[0] & 0x7F) == 0x7F) {
          if (buf.size() < 4) return kWait;
          header = 4;
          // The three bytes after the marker count 4-byte words, little-endian: 7F 00 01 00 means
          // 256 words, so 1024 payload bytes and a packet of 1028.
          length = 4 * std::size_t{load_le32(buf.data()) >> 8};
          if (length == 0 || length > kMaxTransportPacket) return kFramingError;
        } else {
          header = 1;
          // The short form counts words too: 0x02 means 8 payload bytes, 9 with the header. The
          // top bit is ignored.
          length = 4 * std::size_t{buf[0] & 0x7Fu};
          if (length == 0) return kFramingError;
        }
        break;
      case TransportTag::Intermediate:
      case TransportTag::PaddedIntermediate:
        if (buf.size() < 4) return kWait;
        header = 4;
        // The top bit is not part of the length: 10 00 00 80 gives 16 payload bytes and a packet
        // of 20.
        length = load_le32(buf.data()) & 0x7FFFFFFFu;
        if (length == 0 || length > kMaxTransportPacket) return kFramingError;
        break;
    }
    const std::size_t size = header + length;
    if (buf.size() < size) return kWait;
    // The limit here covers header and payload together, so a payload of exactly
    // kMaxTransportPacket passes the earlier check but not this one.
    return size > kMaxTransportPacket ? kFramingError : size;
  }

  // Finds the whole packets at the front of `plain` and reports where each
  // ends with `on_message(end)`. On a framing error the splitter turns to
  // passthrough and everything from the faulty packet on becomes one last
  // message. Returns the number of bytes taken into messages.
  template <class OnMessage>
  static std::size_t cut(PacketSplitter& s, ConstByteSpan plain, OnMessage&& on_message) {
    std::size_t cut = 0;
    while (cut < plain.size()) {
      const std::size_t size = front_packet_size(plain.subspan(cut), s.transport_);
      if (size == kWait) break;
      if (size == kFramingError) {
        // Without trustworthy lengths no later border can be found, so the flag is never reset,
        // and taking all the bytes ends the loop.
        s.passthrough_ = true;
        cut = plain.size();
      } else {
        cut += size;
      }
      on_message(cut);
    }
    return cut;
  }
};

namespace {

// Nothing pending: the read is decrypted straight into the batch, and the
// packets found there are encrypted where they lie, in one pass; only an
// incomplete tail is kept.
void cut_in_batch(PacketSplitter& s, Bytes& pending, ConstByteSpan data, AesCtrStream& dec, AesCtrStream& enc,
                  MessageWriter& out) {
  // The batch may already hold messages, and cut reports ends relative to this read, so base is
  // added to each.
  const std::size_t base = out.end();
  out.append(data);
  const ByteSpan plain = out.tail_from(base);
  dec.apply(plain);
  const std::size_t cut =
      PacketCutter::cut(s, plain, [&](std::size_t end) { out.close_message(base + end); });
  // Borders are readable only in plain bytes, so encryption comes after the cut. It stops at the
  // cut, because the encryptor must not advance over bytes that are not yet going out.
  enc.apply(plain.first(cut));
  if (cut < plain.size()) {
    // The tail is kept decrypted, and has to be saved before the truncation removes it from the
    // batch.
    pending.assign(plain.begin() + static_cast<std::ptrdiff_t>(cut), plain.end());
    out.truncate(base + cut);
  }
}

// A packet is already partly pending: the read joins it there, and what
// completes moves to the batch in one copy.
void cut_in_pending(PacketSplitter& s, Bytes& pending, ConstByteSpan data, AesCtrStream& dec,
                    AesCtrStream& enc, MessageWriter& out) {
  const std::size_t old = pending.size();
  pending.insert(pending.end(), data.begin(), data.end());
  // Only the new bytes are decrypted; the older ones went through the decryptor when they arrived.
  dec.apply(ByteSpan(pending).subspan(old));
  const std::size_t base = out.end();
  const std::size_t cut =
      PacketCutter::cut(s, pending, [&](std::size_t end) { out.close_message(base + end); });
  // With no packet complete, no message was closed and the encryptor has not moved; the bytes
  // simply wait.
  if (cut == 0) return;
  // The ends were recorded before their bytes, so this append must follow to make them valid. With
  // 3 bytes pending of a 9-byte packet and a read of 10, 9 move out and 4 stay.
  out.append(ConstByteSpan(pending).first(cut));
  enc.apply(out.tail_from(base));
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(cut));
}

// A buffer grown for one large packet is not kept for the connection's life.
constexpr std::size_t kPendingKeep = 256 * 1024;

void release_large_pending(Bytes& pending) {
  // clear and erase keep a vector's capacity, so the memory is given back by swapping with an
  // empty one.
  if (pending.empty() && pending.capacity() > kPendingKeep) Bytes().swap(pending);
}

}  // namespace

void transcrypt_buffer(PacketSplitter& splitter, ConstByteSpan data, AesCtrStream& decryptor,
                       AesCtrStream& encryptor, MessageBatch& out) {
  // Without this return, an empty read in passthrough would close an empty message.
  if (data.empty()) return;
  MessageWriter writer(out);
  if (splitter.passthrough_) {
    const std::size_t base = writer.end();
    writer.append(data);
    // Packet borders no longer matter here, so both keystreams are applied together. Nothing
    // pending can be overtaken, since the cut that set passthrough took every byte.
    apply_keystreams(writer.tail_from(base), decryptor, encryptor);
    writer.close_message(writer.end());
    return;
  }
  if (splitter.pending_.empty())
    cut_in_batch(splitter, splitter.pending_, data, decryptor, encryptor, writer);
  else
    cut_in_pending(splitter, splitter.pending_, data, decryptor, encryptor, writer);
  release_large_pending(splitter.pending_);
}

bool crypt_buffer(PacketSplitter& splitter, AesCtrStream& encryptor, MessageBatch& out) {
  if (splitter.pending_.empty()) return false;
  // The held bytes are plain and are encrypted only now, as the next in the stream. Flush only
  // when no more client bytes will follow: the splitter would read the rest of a cut packet as a
  // new header.
  MessageWriter(out).append_encrypted(splitter.pending_, encryptor);
  splitter.pending_.clear();
  release_large_pending(splitter.pending_);
  return true;
}

// ---- WebSocket mask --------------------------------------------------------

}  // namespace zelpor::mtproto
