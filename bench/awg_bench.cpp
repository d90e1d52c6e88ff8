// The AmneziaWG primitives beside OpenSSL's in the same run: X25519 scalar
// multiplications (time per operation) and BLAKE2s-256 throughput.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

#include "awg/primitives/blake2s.h"
#include "core/random.h"
#include "awg/primitives/x25519.h"

namespace {

using zelpor::core::random_bytes;

std::array<uint8_t, 32> random_key() {
  std::array<uint8_t, 32> key{};
  random_bytes(key);
  // Keys are little-endian, so this clears bit 255, the top one: a last byte of 0xFF becomes 0x7F.
  // X25519's clamping clears the same bit of a scalar.
  key[31] &= 0x7F;
  return key;
}

void BM_X25519_Ours(benchmark::State& state) {
  const auto scalar = random_key();
  // The point is the public key of a second random scalar, so it lies on the curve. It is computed
  // before the loop and stays out of the timing.
  const auto u = zelpor::awg::x25519_public_key(random_key());
  for (auto _ : state) benchmark::DoNotOptimize(zelpor::awg::x25519(scalar, u));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519_Ours)->Unit(benchmark::kMicrosecond);

void BM_X25519_OpenSsl(benchmark::State& state) {
  const auto scalar = random_key();
  const auto u = zelpor::awg::x25519_public_key(random_key());
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  // A set-up error does not return: once the state is skipped the timed loop runs zero times, and
  // control still reaches the frees below.
  if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer) != 1) {
    state.SkipWithError("OpenSSL X25519 set-up failed");
  }
  std::array<uint8_t, 32> out{};
  for (auto _ : state) {
    // The length is read as the buffer's size and overwritten with the bytes written, so each
    // derivation starts again from 32.
    std::size_t len = out.size();
    benchmark::DoNotOptimize(EVP_PKEY_derive(ctx, out.data(), &len));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(priv);
}
BENCHMARK(BM_X25519_OpenSsl)->Unit(benchmark::kMicrosecond);

std::vector<uint8_t> random_data(std::size_t n) {
  std::vector<uint8_t> data(n);
  random_bytes(data);
  return data;
}

void BM_Blake2s256_Ours(benchmark::State& state) {
  const auto data = random_data(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zelpor::awg::blake2s_hash(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake2s256_Ours)->Arg(64)->Arg(1420)->Arg(64 << 10);

void BM_Blake2s256_OpenSsl(benchmark::State& state) {
  const auto data = random_data(static_cast<std::size_t>(state.range(0)));
  // Fetching the digest once keeps the provider lookup out of the loop.
  EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::array<uint8_t, 32> out{};
  for (auto _ : state) {
    unsigned int len = 0;
    // Initialising again resets the context, so one allocation serves every iteration.
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}
// The sizes match the benchmark above so the rows compare directly; 64 << 10 is 65536 bytes.
BENCHMARK(BM_Blake2s256_OpenSsl)->Arg(64)->Arg(1420)->Arg(64 << 10);

}  // namespace
