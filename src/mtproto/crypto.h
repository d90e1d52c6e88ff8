// Obfuscated2 wire format: the 64-byte init packet, the AES-256-CTR
// keystreams derived from it, the packet splitter that cuts a client's
// decrypted MTProto transport stream into whole packets, and the random
// bytes they are made of. Shared by the MTProto and the SOCKS5 front ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mtproto/aes_ctr.h"
#include "runtime/result.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace zelpor::mtproto {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<std::uint8_t>;
using ConstByteSpan = std::span<const std::uint8_t>;

inline constexpr std::size_t kInitSize = 64;
using InitPacket = std::array<std::uint8_t, kInitSize>;

// Largest MTProto transport packet the splitter cuts (16 MiB).
inline constexpr std::uint32_t kMaxTransportPacket = 0x1000000;

// The MTProto transport an init announces (init bytes 56..60, little-endian).
enum class TransportTag : std::uint32_t {
  Abridged = 0xEFEFEFEF,
  Intermediate = 0xEEEEEEEE,
  PaddedIntermediate = 0xDDDDDDDD,
};

std::optional<TransportTag> transport_tag_from_u32(std::uint32_t value) noexcept;

// An init decoded without a secret.
struct Obfuscated2Header {
  std::int32_t dc_id = 0;  // absolute DC number
  bool is_media = false;   // the DC field was negative
  TransportTag transport = TransportTag::Abridged;

  friend bool operator==(const Obfuscated2Header&, const Obfuscated2Header&) = default;
};

// One direction's AES-256-CTR keystream. The 16-byte counter block starts at
// the IV and is incremented as one 128-bit big-endian number per block, as
// the peers do. Owned by one task; `clone` makes an independent twin. Made
// with the CPU's AES instructions (aes_ctr.h), or by libcrypto on a CPU
// without them.
class AesCtrStream {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kIvSize = 16;
  using Key = std::array<std::uint8_t, kKeySize>;
  using Iv = std::array<std::uint8_t, kIvSize>;
  using Mask = std::array<std::uint8_t, 4>;

  AesCtrStream(std::span<const std::uint8_t, kKeySize> key, std::span<const std::uint8_t, kIvSize> iv);
  AesCtrStream(AesCtrStream&& other) noexcept;
  AesCtrStream& operator=(AesCtrStream&& other) noexcept;
  AesCtrStream(const AesCtrStream&) = delete;
  AesCtrStream& operator=(const AesCtrStream&) = delete;
  ~AesCtrStream();

  // A stream rebuilt from the key and IV that continues at this position.
  AesCtrStream clone() const;

  // XORs the bytes in place with the next keystream bytes.
  void apply(ByteSpan data) noexcept;

  std::uint64_t position() const noexcept { return position_; }

 private:
  friend void copy_through_keystreams(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                                      AesCtrStream& first, AesCtrStream& second, const Mask* mask) noexcept;

  void start_at_block(std::span<const std::uint8_t, kIvSize> counter_block);
  // dst = src XOR this stream's keystream and, when given, that of
  // `second`, which is at the same offset within its block, and the mask.
  void apply_with(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, AesCtrStream* second,
                  const Mask* mask) noexcept;

  EVP_CIPHER_CTX* ctx_ = nullptr;  // only without AES instructions
  Key key_{};
  Iv iv_{};
  std::uint64_t position_ = 0;
  // With AES instructions: the round keys, the next counter block, and the
  // keystream of the block in use while the position is inside one.
  core::aes::RoundKeys round_keys_{};
  aes_ctr::Counter counter_{};
  std::array<std::uint8_t, core::aes::kBlock> spare_{};
};

// XORs the bytes in place with the next keystream bytes of both streams and,
// when given, with `mask` repeated from the first byte on (the masking key
// of the WebSocket frame the bytes go out in): one pass over them where the
// two streams are at the same offset within their blocks, as a relay's
// decrypt and re-encrypt of the same bytes are.
void apply_keystreams(ByteSpan data, AesCtrStream& first, AesCtrStream& second,
                      const AesCtrStream::Mask* mask = nullptr) noexcept;

// The same from `src` into `dst` (the same bytes, or bytes apart from them):
// a copy that decrypts and re-encrypts on the way.
void copy_through_keystreams(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, AesCtrStream& first,
                             AesCtrStream& second, const AesCtrStream::Mask* mask = nullptr) noexcept;

enum class ClientInitError {
  UnknownTransportTag,
};
std::string_view client_init_error_text(ClientInitError error) noexcept;

// The client's side of an accepted init.
struct ClientStreams {
  AesCtrStream decryptor;  // at position 64: the init has used its first 64 bytes
  AesCtrStream encryptor;  // at position 0
  TransportTag transport;
  std::int16_t dc_field;  // signed; negative marks a media DC
};

// Derives the client's two streams from its init and the secret bytes
// (possibly empty) and checks the transport tag.
rt::Result<ClientStreams, ClientInitError> parse_client_init(std::span<const std::uint8_t, kInitSize> init,
                                                             ConstByteSpan secret);

// A fresh init towards the uplink (no secret) with its two streams.
struct UpstreamInit {
  InitPacket init;
  AesCtrStream encryptor;  // at position 64
  AesCtrStream decryptor;  // at position 0
};

UpstreamInit generate_upstream_init(TransportTag transport, std::int16_t dc_field);

// True when 64 random bytes may not open an init: they would be taken for
// an abridged tag, an HTTP request, a TLS record, or a transport tag.
bool is_forbidden_init_prefix(std::span<const std::uint8_t, kInitSize> bytes) noexcept;

// The HTTP probe test of the MTProto port: the first four bytes are one of
// the HTTP method prefixes an init is never generated with.
bool is_http_request(ConstByteSpan bytes) noexcept;

// Secret-less decode: the transport and DC an init names, for DC 1..5 and 203.
std::optional<Obfuscated2Header> decode_obfuscated2_header(ConstByteSpan bytes);

// A copy of the init whose DC field now carries dc_field (tag unchanged).
Bytes retarget_obfuscated2_header(ConstByteSpan bytes, std::int16_t dc_field);

// Messages produced for the uplink: byte strings stored back to back in one
// reusable buffer. Clear it between uses to keep its capacity.
class MessageBatch {
 public:
  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  ConstByteSpan operator[](std::size_t i) const noexcept;
  ByteSpan operator[](std::size_t i) noexcept;
  void clear() noexcept;

 private:
  friend class MessageWriter;
  Bytes bytes_;
  std::vector<std::size_t> ends_;
};

// Cuts the client's decrypted stream into whole transport packets; falls
// back for good to passthrough on the first framing error.
class PacketSplitter {
 public:
  explicit PacketSplitter(TransportTag transport) noexcept : transport_(transport) {}

  bool passthrough() const noexcept { return passthrough_; }
  std::size_t pending_size() const noexcept { return pending_.size(); }

 private:
  friend void transcrypt_buffer(PacketSplitter&, ConstByteSpan, AesCtrStream&, AesCtrStream&, MessageBatch&);
  friend bool crypt_buffer(PacketSplitter&, AesCtrStream&, MessageBatch&);
  friend class PacketCutter;

  Bytes pending_;  // decrypted bytes of a packet not yet complete
  TransportTag transport_;
  bool passthrough_ = false;
};

// Decrypts newly read client bytes, cuts whole packets and appends them,
// re-encrypted in order, to `out` (one message per packet).
void transcrypt_buffer(PacketSplitter& splitter, ConstByteSpan data, AesCtrStream& decryptor,
                       AesCtrStream& encryptor, MessageBatch& out);

// Flushes what the splitter still holds as one encrypted message; false
// when it holds nothing.
bool crypt_buffer(PacketSplitter& splitter, AesCtrStream& encryptor, MessageBatch& out);

}  // namespace zelpor::mtproto
