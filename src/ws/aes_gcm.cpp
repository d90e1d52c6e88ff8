/*
 * Encrypts and decrypts with AES-GCM through one process-wide libipsec-mb manager when built for
 * x86-64; other builds get stubs that report it as unavailable. set_key expands the key into an
 * aligned region inside the object and records its length. seal, seal_gathered and open then read
 * both, and use the length to choose the manager's function pointers. They use the manager without
 * testing it, so a set_key that returned true must come first. Each call keeps its GCM context on
 * its own stack, so calls on one keyed object share nothing they write.
 */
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

// The class header states these sizes as plain numbers, without including the library's header.
// The build stops here if the library's own values differ, before key data could overrun its
// storage or lose its alignment.
static_assert(sizeof(gcm_key_data) == AesGcm::kKeyDataSize);
static_assert(alignof(gcm_key_data) == AesGcm::kKeyDataAlignment);
static_assert(AesGcm::kNonceLength == IMB_GCM_IV_DATA_LEN);
static_assert(AesGcm::kTagLength == IMB_MAX_TAG_LEN);

// One manager for the process, made once and never freed. Its GCM calls
// only read it (the functions it chose for this CPU) and write their own
// context and output, so every thread calls them through it at once.
IMB_MGR* manager() noexcept {
  // The static is initialised once even when threads arrive together. A failure is kept as well:
  // after a nullptr, each later call returns nullptr without trying again.
  static IMB_MGR* const made = []() -> IMB_MGR* {
    IMB_MGR* m = alloc_mb_mgr(0);
    if (!m) return nullptr;
    IMB_ARCH arch = IMB_ARCH_NONE;
    init_mb_mgr_auto(m, &arch);
    // Both bits have to be present, hence the comparison with the whole mask below; testing for a
    // nonzero result would accept a CPU that has only one of them.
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

// The manager's calls for one key size.
struct GcmCalls {
  aes_gcm_enc_dec_t enc;
  aes_gcm_enc_dec_t dec;
  aes_gcm_init_t init;
  aes_gcm_enc_dec_update_t enc_update;
  aes_gcm_enc_dec_finalize_t enc_finalize;
};

// The second return takes every length but 16, so it relies on set_key having stored either 16 or
// 32.
GcmCalls calls_for(const IMB_MGR& m, std::size_t key_length) noexcept {
  if (key_length == IMB_GCM_128_KEY_LEN)
    return {m.gcm128_enc, m.gcm128_dec, m.gcm128_init, m.gcm128_enc_update, m.gcm128_enc_finalize};
  return {m.gcm256_enc, m.gcm256_dec, m.gcm256_init, m.gcm256_enc_update, m.gcm256_enc_finalize};
}

// The library refuses null pointers even for empty spans: an empty one
// points at `none` (nothing is read from it or written to it).
const std::uint8_t* or_none(std::span<const std::uint8_t> bytes, const std::uint8_t& none) noexcept {
  return bytes.empty() ? &none : bytes.data();
}
std::uint8_t* or_none(std::span<std::uint8_t> bytes, std::uint8_t& none) noexcept {
  return bytes.empty() ? &none : bytes.data();
}

}  // namespace

bool AesGcm::available() noexcept { return manager() != nullptr; }

AesGcm::AesGcm() noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(storage_);
  // Skips to the next multiple of 64. Storage that starts 16 bytes past a multiple skips 64 - 16 =
  // 48 bytes; storage already aligned gives 64, which the outer remainder turns into 0. The
  // largest skip is 63, within the 64 spare bytes. The pointer leads into this very object, so a
  // bytewise copy would refer to the old one.
  key_data_ = storage_ + (kKeyDataAlignment - at % kKeyDataAlignment) % kKeyDataAlignment;
}

// A plain memset on an object about to die may be optimised away; OPENSSL_cleanse is not.
AesGcm::~AesGcm() { OPENSSL_cleanse(key_data_, kKeyDataSize); }

bool AesGcm::set_key(std::span<const std::uint8_t> key) noexcept {
  IMB_MGR* const m = manager();
  auto* data = reinterpret_cast<gcm_key_data*>(key_data_);
  // Cleared before any check, so a refused key leaves the object without a key even if it held one
  // before.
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
  const GcmCalls calls = calls_for(*manager(), key_length_);
  gcm_context_data context;
  std::uint8_t none = 0;
  // The same pointer serves as source and destination, which is what makes the operation in place.
  std::uint8_t* const at = or_none(data, none);
  calls.enc(key_data_of(key_data_), &context, at, at, data.size(), nonce.data(), or_none(aad, none),
            aad.size(), tag.data(), tag.size());
}

void AesGcm::seal_gathered(std::span<const std::uint8_t, kNonceLength> nonce,
                           std::span<const std::uint8_t> aad,
                           std::span<const std::span<const std::uint8_t>> pieces, std::uint8_t last,
                           std::uint8_t* out, std::span<std::uint8_t, kTagLength> tag) const noexcept {
  const GcmCalls calls = calls_for(*manager(), key_length_);
  const gcm_key_data* const key = key_data_of(key_data_);
  gcm_context_data context;
  const std::uint8_t none = 0;
  // The order is fixed: init takes in the nonce and the associated data, the updates extend the
  // ciphertext and the running hash, and finalize turns that hash into the tag.
  calls.init(key, &context, nonce.data(), or_none(aad, none), aad.size());
  for (const auto piece : pieces) {
    // An empty span may carry a null pointer, which the library refuses. Skipping it changes
    // neither the ciphertext nor the tag.
    if (piece.empty()) continue;
    calls.enc_update(key, &context, out, piece.data(), piece.size());
    out += piece.size();
  }
  // `out` now stands just past the pieces, so the buffer needs room for their total plus one.
  // Pieces of 10, 0 and 5 bytes fill offsets 0 to 14 and `last` lands at 15.
  calls.enc_update(key, &context, out, &last, 1);
  calls.enc_finalize(key, &context, tag.data(), tag.size());
}

bool AesGcm::open(std::span<const std::uint8_t, kNonceLength> nonce, std::span<const std::uint8_t> aad,
                  std::span<std::uint8_t> data,
                  std::span<const std::uint8_t, kTagLength> tag) const noexcept {
  const GcmCalls calls = calls_for(*manager(), key_length_);
  gcm_context_data context;
  std::array<std::uint8_t, kTagLength> computed{};
  std::uint8_t none = 0;
  std::uint8_t* const at = or_none(data, none);
  // The plaintext replaces `data` before the tags are compared, so after a false return the
  // ciphertext is gone.
  calls.dec(key_data_of(key_data_), &context, at, at, data.size(), nonce.data(), or_none(aad, none),
            aad.size(), computed.data(), computed.size());
  return CRYPTO_memcmp(computed.data(), tag.data(), kTagLength) == 0;
}

#else

// Nothing can be keyed in this build: set_key refuses every key, the seal bodies write neither
// data nor tag, and open rejects all input. The key pointer needs no alignment because no library
// call reads it.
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
