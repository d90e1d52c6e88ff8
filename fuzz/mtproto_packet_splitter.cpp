// The client's decrypted stream cut into transport packets: byte 0 picks
// the transport, byte 1 the size of the reads, the rest is the stream.
// Decrypting and re-encrypting with the same keystream is the identity, so
// the messages put back together must be the stream, byte for byte.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "mtproto/crypto.h"

using namespace zelpor::mtproto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  constexpr TransportTag kTags[] = {TransportTag::Abridged, TransportTag::Intermediate,
                                    TransportTag::PaddedIntermediate};
  const TransportTag tag = kTags[data[0] % 3];
  const std::size_t read_size = std::size_t{data[1]} * 4 + 1;
  const ConstByteSpan stream(data + 2, size - 2);

  static constexpr std::array<std::uint8_t, AesCtrStream::kKeySize> kKey{1, 2, 3};
  static constexpr std::array<std::uint8_t, AesCtrStream::kIvSize> kIv{4, 5, 6};
  AesCtrStream decryptor(kKey, kIv);
  AesCtrStream encryptor(kKey, kIv);
  // What the client sent: the stream under the keystream.
  Bytes wire(stream.begin(), stream.end());
  AesCtrStream(kKey, kIv).apply(wire);

  PacketSplitter splitter(tag);
  MessageBatch batch;
  Bytes joined;
  for (std::size_t at = 0; at < wire.size(); at += read_size) {
    const std::size_t n = std::min(read_size, wire.size() - at);
    batch.clear();
    transcrypt_buffer(splitter, ConstByteSpan(wire).subspan(at, n), decryptor, encryptor, batch);
    for (std::size_t i = 0; i < batch.size(); ++i)
      joined.insert(joined.end(), batch[i].begin(), batch[i].end());
  }
  batch.clear();
  if (crypt_buffer(splitter, encryptor, batch))
    for (std::size_t i = 0; i < batch.size(); ++i)
      joined.insert(joined.end(), batch[i].begin(), batch[i].end());
  zelpor::fuzz::check(joined == wire, "the splitter neither drops nor changes a byte");
  return 0;
}
