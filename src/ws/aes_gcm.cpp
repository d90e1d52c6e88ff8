#include "ws/aes_gcm.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>

#if defined(__x86_64__)
// The header gives the key data its 64-byte alignment only on LINUX, the
// system the library itself is built for; this file alone includes it.
#define LINUX
#include <intel-ipsec-mb.h>
#undef LINUX
#endif

namespace zelpor::ws {

#if defined(__x86_64__)

namespace {

static_assert(sizeof(gcm_key_data) == AesGcm::kKeyDataSize);
static_assert(alignof(gcm_key_data) == AesGcm::kKeyDataAlignment);
static_assert(AesGcm::kNonceLength == IMB_GCM_IV_DATA_LEN);
static_assert(AesGcm::kTagLength == IMB_MAX_TAG_LEN);

// One manager for the process, made once and never freed. Its GCM calls
// only read it (the functions it chose for this CPU) and write their own
// context and output, so every thread calls them through it at once.
IMB_MGR* manager() noexcept {
  static IMB_MGR* const made = []() -> IMB_MGR* {
    IMB_MGR* m = alloc_mb_mgr(0);
    if (!m) return nullptr;
    IMB_ARCH arch = IMB_ARCH_NONE;
    init_mb_mgr_auto(m, &arch);
    const uint64_t wanted = IMB_FEATURE_AESNI | IMB_FEATURE_PCLMULQDQ;
    if (imb_get_errno(m) != 0 || arch < IMB_ARCH_SSE || (m->features & wanted) != wanted) {
      free_mb_mgr(m);
      return nullptr;
    }
    return m;
  }();
  return made;
}

const gcm_key_data* key_data_of(const std::uint8_t* at) noexcept {
  return reinterpret_cast<const gcm_key_data*>(at);
}

// The library refuses null pointers even for empty spans: an empty one
// points here (nothing is read from it).
const std::uint8_t kNothing = 0;

const std::uint8_t* or_nothing(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.empty() ? &kNothing : bytes.data();
}

}  // namespace

bool AesGcm::available() noexcept { return manager() != nullptr; }

AesGcm::AesGcm() noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(storage_);
  key_data_ = storage_ + (kKeyDataAlignment - at % kKeyDataAlignment) % kKeyDataAlignment;
}

AesGcm::~AesGcm() { OPENSSL_cleanse(key_data_, kKeyDataSize); }

bool AesGcm::set_key(std::span<const std::uint8_t> key) noexcept {
  IMB_MGR* const m = manager();
  auto* data = reinterpret_cast<gcm_key_data*>(key_data_);
  key_length_ = 0;
  if (!m) return false;
  if (key.size() == IMB_GCM_128_KEY_LEN)
    IMB_AES128_GCM_PRE(m, key.data(), data);
  else if (key.size() == IMB_GCM_256_KEY_LEN)
    IMB_AES256_GCM_PRE(m, key.data(), data);
  else
    return false;
  key_length_ = key.size();
  return true;
}

void AesGcm::seal(std::span<const std::uint8_t, kNonceLength> nonce, std::span<const std::uint8_t> aad,
                  std::span<std::uint8_t> data, std::span<std::uint8_t, kTagLength> tag) const noexcept {
  IMB_MGR* const m = manager();
  gcm_context_data context;
  std::uint8_t none = 0;  // nothing is written to it either
  std::uint8_t* const at = data.empty() ? &none : data.data();
  if (key_length_ == IMB_GCM_128_KEY_LEN)
    IMB_AES128_GCM_ENC(m, key_data_of(key_data_), &context, at, at, data.size(), nonce.data(),
                       or_nothing(aad), aad.size(), tag.data(), tag.size());
  else
    IMB_AES256_GCM_ENC(m, key_data_of(key_data_), &context, at, at, data.size(), nonce.data(),
                       or_nothing(aad), aad.size(), tag.data(), tag.size());
}

void AesGcm::seal_gathered(std::span<const std::uint8_t, kNonceLength> nonce,
                           std::span<const std::uint8_t> aad,
                           std::span<const std::span<const std::uint8_t>> pieces, std::uint8_t last,
                           std::uint8_t* out, std::span<std::uint8_t, kTagLength> tag) const noexcept {
  IMB_MGR* const m = manager();
  gcm_context_data context;
  const gcm_key_data* const key = key_data_of(key_data_);
  const bool aes128 = key_length_ == IMB_GCM_128_KEY_LEN;
  if (aes128)
    IMB_AES128_GCM_INIT(m, key, &context, nonce.data(), or_nothing(aad), aad.size());
  else
    IMB_AES256_GCM_INIT(m, key, &context, nonce.data(), or_nothing(aad), aad.size());
  for (const auto piece : pieces) {
    if (piece.empty()) continue;
    if (aes128)
      IMB_AES128_GCM_ENC_UPDATE(m, key, &context, out, piece.data(), piece.size());
    else
      IMB_AES256_GCM_ENC_UPDATE(m, key, &context, out, piece.data(), piece.size());
    out += piece.size();
  }
  if (aes128) {
    IMB_AES128_GCM_ENC_UPDATE(m, key, &context, out, &last, 1);
    IMB_AES128_GCM_ENC_FINALIZE(m, key, &context, tag.data(), tag.size());
  } else {
    IMB_AES256_GCM_ENC_UPDATE(m, key, &context, out, &last, 1);
    IMB_AES256_GCM_ENC_FINALIZE(m, key, &context, tag.data(), tag.size());
  }
}

bool AesGcm::open(std::span<const std::uint8_t, kNonceLength> nonce, std::span<const std::uint8_t> aad,
                  std::span<std::uint8_t> data,
                  std::span<const std::uint8_t, kTagLength> tag) const noexcept {
  IMB_MGR* const m = manager();
  gcm_context_data context;
  std::array<std::uint8_t, kTagLength> computed{};
  std::uint8_t none = 0;
  std::uint8_t* const at = data.empty() ? &none : data.data();
  if (key_length_ == IMB_GCM_128_KEY_LEN)
    IMB_AES128_GCM_DEC(m, key_data_of(key_data_), &context, at, at, data.size(), nonce.data(),
                       or_nothing(aad), aad.size(), computed.data(), computed.size());
  else
    IMB_AES256_GCM_DEC(m, key_data_of(key_data_), &context, at, at, data.size(), nonce.data(),
                       or_nothing(aad), aad.size(), computed.data(), computed.size());
  return CRYPTO_memcmp(computed.data(), tag.data(), kTagLength) == 0;
}

#else

bool AesGcm::available() noexcept { return false; }
AesGcm::AesGcm() noexcept : key_data_(storage_) {}
AesGcm::~AesGcm() = default;
bool AesGcm::set_key(std::span<const std::uint8_t>) noexcept { return false; }
void AesGcm::seal(std::span<const std::uint8_t, kNonceLength>, std::span<const std::uint8_t>,
                  std::span<std::uint8_t>, std::span<std::uint8_t, kTagLength>) const noexcept {}
void AesGcm::seal_gathered(std::span<const std::uint8_t, kNonceLength>, std::span<const std::uint8_t>,
                           std::span<const std::span<const std::uint8_t>>, std::uint8_t, std::uint8_t*,
                           std::span<std::uint8_t, kTagLength>) const noexcept {}
bool AesGcm::open(std::span<const std::uint8_t, kNonceLength>, std::span<const std::uint8_t>,
                  std::span<std::uint8_t>, std::span<const std::uint8_t, kTagLength>) const noexcept {
  return false;
}

#endif

}  // namespace zelpor::ws
