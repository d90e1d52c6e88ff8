#include "awg/primitives/aead.h"

#include <openssl/evp.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>

#include "awg/primitives/hchacha20.h"
#include "core/byte_order.h"
#include "core/panic.h"

namespace zelpor::awg {
namespace {

using rt::err;

const EVP_CIPHER* chacha20_poly1305() noexcept {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (cipher == nullptr) core::panic("ChaCha20-Poly1305 is not available");
  return cipher;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

std::atomic<uint64_t> g_next_key_id{1};

// One cipher context per thread, set up once with the cipher. It keeps the
// key of its last operation, so a thread that seals or opens packet after
// packet under one key only sets the nonce; another key is loaded when it
// comes. Freeing the context at thread exit clears the key.
struct ThreadCipher {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx;
  uint64_t key_id = 0;  // 0: no key loaded
};

ThreadCipher& thread_cipher() noexcept {
  thread_local ThreadCipher cipher = [] {
    ThreadCipher made{std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>(EVP_CIPHER_CTX_new())};
    if (!made.ctx ||
        EVP_CipherInit_ex2(made.ctx.get(), chacha20_poly1305(), nullptr, nullptr, 1, nullptr) != 1) {
      core::panic("ChaCha20-Poly1305 context set-up failed");
    }
    return made;
  }();
  return cipher;
}

// Prepares the thread's context for one operation (enc 1 seals, 0 opens).
EVP_CIPHER_CTX* start(const AeadKey& key, const AeadNonce& nonce, int enc) noexcept {
  ThreadCipher& cipher = thread_cipher();
  const uint8_t* key_bytes = cipher.key_id == key.id() ? nullptr : key.bytes().data();
  if (EVP_CipherInit_ex2(cipher.ctx.get(), nullptr, key_bytes, nonce.data(), enc, nullptr) != 1) {
    cipher.key_id = 0;
    return nullptr;
  }
  cipher.key_id = key.id();
  return cipher.ctx.get();
}

bool fits_int(std::size_t n) noexcept { return n <= static_cast<std::size_t>(INT_MAX); }

bool seal(const AeadKey& key, const AeadNonce& nonce, std::span<const uint8_t> ad, std::span<uint8_t> text,
          uint8_t* tag) noexcept {
  if (!fits_int(ad.size()) || !fits_int(text.size())) return false;
  EVP_CIPHER_CTX* ctx = start(key, nonce, 1);
  if (ctx == nullptr) return false;
  int len = 0;
  if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  if (!text.empty() &&
      EVP_EncryptUpdate(ctx, text.data(), &len, text.data(), static_cast<int>(text.size())) != 1)
    return false;
  if (EVP_EncryptFinal_ex(ctx, text.data() + text.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagLen), tag) == 1;
}

bool open(const AeadKey& key, const AeadNonce& nonce, std::span<const uint8_t> ad, std::span<uint8_t> text,
          const uint8_t* tag) noexcept {
  if (!fits_int(ad.size()) || !fits_int(text.size())) return false;
  EVP_CIPHER_CTX* ctx = start(key, nonce, 0);
  if (ctx == nullptr) return false;
  int len = 0;
  uint8_t tag_copy[kAeadTagLen];
  std::memcpy(tag_copy, tag, kAeadTagLen);
  if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  if (!text.empty() &&
      EVP_DecryptUpdate(ctx, text.data(), &len, text.data(), static_cast<int>(text.size())) != 1)
    return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagLen), tag_copy) != 1)
    return false;
  return EVP_DecryptFinal_ex(ctx, text.data() + text.size(), &len) == 1;
}

AeadNonce xchacha_inner_nonce(std::span<const uint8_t, kXaeadNonceLen> nonce) noexcept {
  AeadNonce inner{};
  std::memcpy(inner.data() + 4, nonce.data() + 16, 8);
  return inner;
}

AeadKey xchacha_subkey(std::span<const uint8_t, kAeadKeyLen> key,
                       std::span<const uint8_t, kXaeadNonceLen> nonce) noexcept {
  return AeadKey(hchacha20(key, nonce.first<16>()).bytes());
}

rt::Result<std::vector<uint8_t>, AeadError> seal_copy(const AeadKey& key, const AeadNonce& nonce,
                                                      std::span<const uint8_t> ad,
                                                      std::span<const uint8_t> plaintext) {
  std::vector<uint8_t> out(plaintext.size() + kAeadTagLen);
  if (!plaintext.empty()) std::memcpy(out.data(), plaintext.data(), plaintext.size());
  const auto text = std::span(out).first(plaintext.size());
  if (!seal(key, nonce, ad, text, out.data() + plaintext.size())) {
    return err(AeadError::Unspecified);
  }
  return out;
}

rt::Result<std::vector<uint8_t>, AeadError> open_copy(const AeadKey& key, const AeadNonce& nonce,
                                                      std::span<const uint8_t> ad,
                                                      std::span<const uint8_t> ciphertext) {
  if (ciphertext.size() < kAeadTagLen) return err(AeadError::Unspecified);
  std::vector<uint8_t> out(ciphertext.begin(), ciphertext.end());
  auto opened = aead_open_in_place(key, nonce, ad, out);
  if (!opened) return err(AeadError::Unspecified);
  out.resize(opened->size());
  return out;
}

}  // namespace

AeadKey::AeadKey(std::span<const uint8_t, kAeadKeyLen> key) noexcept
    : key_(key), id_(g_next_key_id.fetch_add(1, std::memory_order_relaxed)) {}

std::string_view aead_error_text(AeadError) noexcept { return "Unspecified"; }

AeadNonce aead_nonce(uint64_t counter) noexcept {
  AeadNonce nonce{};
  core::store_le64(nonce.data() + 4, counter);
  return nonce;
}

rt::Status<AeadError> aead_seal_in_place(const AeadKey& key, const AeadNonce& nonce,
                                         std::span<const uint8_t> associated_data, std::span<uint8_t> text,
                                         std::span<uint8_t, kAeadTagLen> tag) noexcept {
  if (!seal(key, nonce, associated_data, text, tag.data())) return err(AeadError::Unspecified);
  return rt::ok_status;
}

rt::Result<std::span<uint8_t>, AeadError> aead_open_in_place(const AeadKey& key, const AeadNonce& nonce,
                                                             std::span<const uint8_t> associated_data,
                                                             std::span<uint8_t> sealed) noexcept {
  if (sealed.size() < kAeadTagLen) return err(AeadError::Unspecified);
  const auto text = sealed.first(sealed.size() - kAeadTagLen);
  if (!open(key, nonce, associated_data, text, sealed.data() + text.size())) {
    std::memset(sealed.data(), 0, sealed.size());
    return err(AeadError::Unspecified);
  }
  return text;
}

rt::Result<std::span<uint8_t>, AeadError> aead_open_in_place(const AeadKey& key, const AeadNonce& nonce,
                                                             std::span<uint8_t> sealed) noexcept {
  return aead_open_in_place(key, nonce, {}, sealed);
}

rt::Result<std::vector<uint8_t>, AeadError> aead_seal(const AeadKey& key, uint64_t counter,
                                                      std::span<const uint8_t> associated_data,
                                                      std::span<const uint8_t> plaintext) {
  return seal_copy(key, aead_nonce(counter), associated_data, plaintext);
}

rt::Result<std::vector<uint8_t>, AeadError> aead_open(const AeadKey& key, uint64_t counter,
                                                      std::span<const uint8_t> associated_data,
                                                      std::span<const uint8_t> ciphertext) {
  return open_copy(key, aead_nonce(counter), associated_data, ciphertext);
}

rt::Result<std::vector<uint8_t>, AeadError> aead_open_with_key(std::span<const uint8_t, kAeadKeyLen> key,
                                                               uint64_t counter,
                                                               std::span<const uint8_t> associated_data,
                                                               std::span<const uint8_t> ciphertext) {
  return aead_open(AeadKey(key), counter, associated_data, ciphertext);
}

rt::Result<std::vector<uint8_t>, AeadError> xchacha20poly1305_seal(
    std::span<const uint8_t, kAeadKeyLen> key, std::span<const uint8_t, kXaeadNonceLen> nonce,
    std::span<const uint8_t> associated_data, std::span<const uint8_t> plaintext) {
  return seal_copy(xchacha_subkey(key, nonce), xchacha_inner_nonce(nonce), associated_data, plaintext);
}

rt::Result<std::vector<uint8_t>, AeadError> xchacha20poly1305_open(
    std::span<const uint8_t, kAeadKeyLen> key, std::span<const uint8_t, kXaeadNonceLen> nonce,
    std::span<const uint8_t> associated_data, std::span<const uint8_t> ciphertext) {
  return open_copy(xchacha_subkey(key, nonce), xchacha_inner_nonce(nonce), associated_data, ciphertext);
}

}  // namespace zelpor::awg
