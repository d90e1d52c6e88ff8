// AES-GCM of the taken-over records (libipsec-mb's) against libcrypto's:
// every length around a block and around the library's batches of blocks
// up to a record's largest ciphertext, both key sizes, additional data of
// several lengths, the context anywhere in memory, sealing in place and
// from pieces where they lie; a changed bit anywhere is refused. And the record layer sealing with one AEAD
// and opening with the other.
#include "ws/aes_gcm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <new>
#include <random>
#include <span>
#include <vector>

#include "core/aes_instructions.h"
#include "ws/tls_records.h"

namespace zelpor::ws {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// libcrypto's AES-GCM: the ciphertext followed by the tag.
Bytes reference_seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  Bytes out(plain.size() + AesGcm::kTagLength);
  int n = 0;
  bool ok =
      EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, out.data() + n, &n) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, AesGcm::kTagLength, out.data() + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) ADD_FAILURE() << "libcrypto did not seal";
  return out;
}

std::span<const uint8_t, AesGcm::kNonceLength> nonce_of(const Bytes& nonce) {
  return std::span<const uint8_t, AesGcm::kNonceLength>(nonce.data(), AesGcm::kNonceLength);
}

TEST(AesGcm, MatchesLibcryptoAndRefusesAnyChangedBit) {
  if (!AesGcm::available()) GTEST_SKIP() << "libipsec-mb's AES-GCM does not run on this machine";
  std::mt19937_64 rng(53);
  // Every length up to four blocks and a little more; around the batches
  // of 8, 16, 32 and 48 blocks the library's passes take and a few larger
  // multiples; and up to a record's largest ciphertext (2^14 + 256).
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 80; ++n) lengths.push_back(n);
  for (const std::size_t blocks : {8u, 16u, 32u, 48u, 64u, 96u, 256u, 1024u})
    for (const std::size_t n : {blocks * 16 - 1, blocks * 16, blocks * 16 + 1}) lengths.push_back(n);
  for (const std::size_t n : {1000u, 16383u, 16384u, 16385u, 16401u, 16639u, 16640u}) lengths.push_back(n);
  const std::size_t aad_lengths[] = {0, 5, 13, 16, 17, 37};
  for (const std::size_t key_length : {16u, 32u}) {
    for (const std::size_t length : lengths) {
      for (const std::size_t aad_length : aad_lengths) {
        const Bytes key = random_bytes(rng, key_length);
        const Bytes nonce = random_bytes(rng, AesGcm::kNonceLength);
        const Bytes aad = random_bytes(rng, aad_length);
        const Bytes plain = random_bytes(rng, length);
        const Bytes expected = reference_seal(key, nonce, aad, plain);
        SCOPED_TRACE(testing::Message()
                     << "key " << key_length << " length " << length << " aad " << aad_length);

        AesGcm gcm;
        ASSERT_TRUE(gcm.set_key(key));
        // Sealed in a buffer with a guard byte each side: nothing past the
        // data is written.
        Bytes sealed(length + 2, 0xA5);
        std::copy(plain.begin(), plain.end(), sealed.begin() + 1);
        std::array<uint8_t, AesGcm::kTagLength> tag{};
        gcm.seal(nonce_of(nonce), aad, {sealed.data() + 1, length}, tag);
        EXPECT_EQ(sealed.front(), 0xA5);
        EXPECT_EQ(sealed.back(), 0xA5);
        Bytes got(sealed.begin() + 1, sealed.end() - 1);
        got.insert(got.end(), tag.begin(), tag.end());
        ASSERT_EQ(got, expected);

        // Sealed from three pieces where they lie, cut where the generator
        // says, and a last byte after them.
        const auto last = static_cast<uint8_t>(rng());
        Bytes with_last = plain;
        with_last.push_back(last);
        const Bytes expected_gathered = reference_seal(key, nonce, aad, with_last);
        const std::size_t first_cut = rng() % (length + 1);
        const std::size_t second_cut = first_cut + rng() % (length - first_cut + 1);
        const std::array<std::span<const uint8_t>, 3> pieces{
            std::span<const uint8_t>(plain.data(), first_cut),
            std::span<const uint8_t>(plain.data() + first_cut, second_cut - first_cut),
            std::span<const uint8_t>(plain.data() + second_cut, length - second_cut)};
        Bytes gathered(length + 1 + 2, 0xA5);
        std::array<uint8_t, AesGcm::kTagLength> gathered_tag{};
        gcm.seal_gathered(nonce_of(nonce), aad, pieces, last, gathered.data() + 1, gathered_tag);
        EXPECT_EQ(gathered.front(), 0xA5);
        EXPECT_EQ(gathered.back(), 0xA5);
        Bytes got_gathered(gathered.begin() + 1, gathered.end() - 1);
        got_gathered.insert(got_gathered.end(), gathered_tag.begin(), gathered_tag.end());
        ASSERT_EQ(got_gathered, expected_gathered);

        Bytes opened(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(length));
        const std::span<const uint8_t, AesGcm::kTagLength> given(expected.data() + length,
                                                                 AesGcm::kTagLength);
        ASSERT_TRUE(gcm.open(nonce_of(nonce), aad, opened, given));
        ASSERT_EQ(opened, plain);

        // One bit changed in the ciphertext, the additional data or the
        // tag: refused.
        Bytes changed = expected;
        changed[rng() % changed.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        Bytes body(changed.begin(), changed.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_FALSE(gcm.open(
            nonce_of(nonce), aad, body,
            std::span<const uint8_t, AesGcm::kTagLength>(changed.data() + length, AesGcm::kTagLength)));
        if (!aad.empty()) {
          Bytes other_aad = aad;
          other_aad[rng() % other_aad.size()] ^= 0x80;
          Bytes again(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(length));
          EXPECT_FALSE(gcm.open(nonce_of(nonce), other_aad, again, given));
        }
      }
    }
  }
}

// The library's key data wants 64-byte alignment, which the context finds
// in its own storage wherever it sits.
TEST(AesGcm, SealsAsLibcryptoWhereverTheContextSits) {
  if (!AesGcm::available()) GTEST_SKIP() << "libipsec-mb's AES-GCM does not run on this machine";
  std::mt19937_64 rng(11);
  const Bytes key = random_bytes(rng, 32);
  const Bytes nonce = random_bytes(rng, AesGcm::kNonceLength);
  const Bytes aad = random_bytes(rng, 13);
  const Bytes plain = random_bytes(rng, 1000);
  const Bytes expected = reference_seal(key, nonce, aad, plain);
  const auto room = std::make_unique<unsigned char[]>(sizeof(AesGcm) + 2 * AesGcm::kKeyDataAlignment);
  for (std::size_t offset = 0; offset < AesGcm::kKeyDataAlignment; offset += alignof(AesGcm)) {
    SCOPED_TRACE(offset);
    auto* gcm = new (room.get() + offset) AesGcm;
    ASSERT_TRUE(gcm->set_key(key));
    Bytes sealed = plain;
    std::array<uint8_t, AesGcm::kTagLength> tag{};
    gcm->seal(nonce_of(nonce), aad, sealed, tag);
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    EXPECT_EQ(sealed, expected);
    gcm->~AesGcm();
  }
}

// On x86-64 with the AES instructions the library's AES-GCM runs: a machine
// where it silently would not would skip every cross-check here.
TEST(AesGcm, RunsWhereTheCpuHasAesInstructions) {
#if defined(__x86_64__)
  EXPECT_EQ(AesGcm::available(), core::aes::cpu_engine() != core::aes::Engine::None);
#else
  EXPECT_FALSE(AesGcm::available());
#endif
}

TEST(AesGcm, RefusesOtherKeyLengths) {
  AesGcm gcm;
  for (const std::size_t n : {0u, 15u, 24u, 33u}) EXPECT_FALSE(gcm.set_key(Bytes(n, 1))) << n;
}

// Records of both AES-GCM suites sealed by one AEAD open with the other,
// record after record (the nonces follow the sequence numbers), whatever
// the pieces a record is gathered from.
TEST(RecordCipherAeads, SealedByOneOpenWithTheOther) {
  if (!AesGcm::available()) GTEST_SKIP() << "libipsec-mb's AES-GCM does not run on this machine";
  std::mt19937_64 rng(7);
  using Aead = RecordCipher::Aead;
  for (const uint16_t suite : {kTlsAes128GcmSha256, kTlsAes256GcmSha384}) {
    const Bytes secret = random_bytes(rng, suite == kTlsAes128GcmSha256 ? 32 : 48);
    for (const auto& [sealing_aead, opening_aead] :
         {std::pair{Aead::Fastest, Aead::Libcrypto}, std::pair{Aead::Libcrypto, Aead::Fastest}}) {
      TrafficKeys seal_keys, open_keys;
      ASSERT_TRUE(seal_keys.derive(suite, secret, 5));
      ASSERT_TRUE(open_keys.derive(suite, secret, 5));
      RecordCipher sealer(true, sealing_aead);
      RecordCipher opener(false, opening_aead);
      for (const std::size_t length : {0u, 1u, 100u, 255u, 4097u, 16383u, 16384u}) {
        SCOPED_TRACE(testing::Message() << "suite " << suite << " length " << length);
        const Bytes data = random_bytes(rng, length);
        const std::size_t cut = length / 3;
        const std::array<std::span<const uint8_t>, 3> pieces{
            std::span<const uint8_t>(data.data(), cut), std::span<const uint8_t>{},
            std::span<const uint8_t>(data.data() + cut, length - cut)};
        Bytes record(kRecordHeaderLength + length + 1 + kAeadTagLength);
        const auto sealed = sealer.seal(seal_keys, kContentApplicationData, pieces, record.data());
        ASSERT_EQ(sealed, record.size());
        RecordFault fault = RecordFault::InternalError;
        const auto opened = opener.open(open_keys, record, fault);
        ASSERT_TRUE(opened.has_value()) << int(fault);
        EXPECT_EQ(opened->type, kContentApplicationData);
        ASSERT_EQ(opened->length, length);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), record.begin() + kRecordHeaderLength));
      }
      // A changed tag: a bad record MAC.
      Bytes record(kRecordHeaderLength + 10 + 1 + kAeadTagLength);
      const Bytes data(10, 7);
      const std::array<std::span<const uint8_t>, 1> piece{std::span<const uint8_t>(data)};
      ASSERT_TRUE(sealer.seal(seal_keys, kContentApplicationData, piece, record.data()));
      record.back() ^= 1;
      RecordFault fault = RecordFault::InternalError;
      EXPECT_FALSE(opener.open(open_keys, record, fault).has_value());
      EXPECT_EQ(fault, RecordFault::BadRecordMac);
    }
  }
}

}  // namespace
}  // namespace zelpor::ws
