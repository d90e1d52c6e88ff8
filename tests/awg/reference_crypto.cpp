/*
 * Hashing, keyed MACs, key derivation, X25519 and AEAD sealing for the test peer, as thin wrappers
 * that return their results by value. BLAKE2s work goes to OpenSSL; curve, random and cipher work
 * goes to libsodium, whose callers pass through ensure_sodium first. kdf chains calls of hmac, and
 * the two counter-based AEAD functions share one nonce layout. A check made with require ends the
 * process, while aead_open reports input that does not authenticate as an empty optional, so the
 * caller can carry on.
 */
#include "awg/reference_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace zelpor::awg::peer {
namespace {

// Unlike assert, this still checks in builds with NDEBUG.
void require(bool ok) {
  if (!ok) std::abort();
}

// The static runs sodium_init once, even with several threads calling. It returns 1 when the
// library was already initialised, so only negative values count as failure.
void ensure_sodium() {
  static const int ready = sodium_init();
  require(ready >= 0);
}

// Four zero bytes, then the counter in little-endian order: 0x0102 puts 02 in byte 4 and 01 in
// byte 5.
std::array<uint8_t, 12> nonce_of(uint64_t counter) {
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

}  // namespace

// Borrows the text without a terminating zero; the characters must outlive the span.
std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Digests a followed by b with no separator, so an empty b gives the plain hash of a.
Bytes32 hash(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  require(EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr) == 1);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  Bytes32 out{};
  unsigned int len = 0;
  require(EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == 32);
  EVP_MD_CTX_free(ctx);
  return out;
}

Bytes16 mac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  EVP_MAC* algorithm = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithm);
  // The output size is a parameter of BLAKE2s itself, so this tag is not the first half of a
  // 32-byte one.
  std::size_t size = 16;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_END};
  require(EVP_MAC_init(ctx, key.data(), key.size(), params) == 1);
  EVP_MAC_update(ctx, data.data(), data.size());
  Bytes16 out{};
  std::size_t len = 0;
  require(EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == 16);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(algorithm);
  return out;
}

Bytes32 hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes32 out{};
  unsigned int len = 0;
  require(HMAC(EVP_blake2s256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
               out.data(), &len) != nullptr &&
          len == 32);
  return out;
}

std::vector<Bytes32> kdf(const Bytes32& chaining_key, std::span<const uint8_t> input, int n) {
  // Extract step: the chaining key is the HMAC key and the input is the message.
  const Bytes32 t0 = hmac(chaining_key, input);
  std::vector<Bytes32> out;
  Bytes previous;
  for (int i = 1; i <= n; ++i) {
    // Each output covers the one before it plus a counter byte: the first message is just 01, the
    // second is the first output followed by 02.
    Bytes message = previous;
    message.push_back(static_cast<uint8_t>(i));
    out.push_back(hmac(t0, message));
    previous.assign(out.back().begin(), out.back().end());
  }
  return out;
}

Bytes32 x25519(const Bytes32& scalar, const Bytes32& point) {
  ensure_sodium();
  Bytes32 out{};
  // libsodium returns nonzero when the shared result is all zeros, so such a point aborts here.
  require(crypto_scalarmult(out.data(), scalar.data(), point.data()) == 0);
  return out;
}

Bytes32 x25519_base(const Bytes32& scalar) {
  ensure_sodium();
  Bytes32 out{};
  require(crypto_scalarmult_base(out.data(), scalar.data()) == 0);
  return out;
}

Bytes32 random_private_key() {
  Bytes32 key{};
  random_fill(key);
  // X25519 clamping: the low three bits and the top bit are cleared and bit 254 is set, so a last
  // byte of FF becomes 7F and 00 becomes 40.
  key[0] &= 248;
  key[31] = (key[31] & 127) | 64;
  return key;
}

void random_fill(std::span<uint8_t> out) {
  ensure_sodium();
  // An empty span may carry a null pointer, so it skips the call.
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

uint32_t random_below(uint32_t bound) {
  ensure_sodium();
  return randombytes_uniform(bound);
}

// The result is the ciphertext plus a 16-byte tag, so empty plaintext still yields 16 bytes. A
// counter must not repeat under the same key.
Bytes aead_seal(const Bytes32& key, uint64_t counter, std::span<const uint8_t> plaintext,
                std::span<const uint8_t> ad) {
  ensure_sodium();
  Bytes out(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  const auto nonce = nonce_of(counter);
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), ad.data(),
                                            ad.size(), nullptr, nonce.data(), key.data());
  out.resize(len);
  return out;
}

std::optional<Bytes> aead_open(const Bytes32& key, uint64_t counter, std::span<const uint8_t> ciphertext,
                               std::span<const uint8_t> ad) {
  ensure_sodium();
  // Anything shorter than the tag cannot be valid. Exactly 16 bytes can open, giving an optional
  // that holds an empty vector.
  if (ciphertext.size() < crypto_aead_chacha20poly1305_ietf_ABYTES) return std::nullopt;
  Bytes out(ciphertext.size());
  unsigned long long len = 0;
  const auto nonce = nonce_of(counter);
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(),
                                                ciphertext.size(), ad.data(), ad.size(), nonce.data(),
                                                key.data()) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The nonce is not part of the output; the caller has to send it alongside.
Bytes xaead_seal(const Bytes32& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> plaintext,
                 std::span<const uint8_t> ad) {
  ensure_sodium();
  Bytes out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), ad.data(),
                                             ad.size(), nullptr, nonce.data(), key.data());
  out.resize(len);
  return out;
}

}  // namespace zelpor::awg::peer
