// The initiator's side of one AmneziaWG handshake, as the dial runs it:
// building an initiation (two X25519 with the ephemeral key, one with the
// static key, the MACs) and consuming the peer's response (two more X25519,
// the key derivation). The responses come from the tests' peer, written
// from the protocol on OpenSSL and libsodium; its own work is not timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <optional>

#include "awg/protocol/handshake.h"
#include "awg/reference_crypto.h"
#include "awg/responder.h"
#include "awg/wire_profiles.h"

namespace {

using namespace zelpor::awg;

constexpr std::array<uint8_t, 6> kSource{127, 0, 0, 1, 0x9c, 0x40};

void BM_HandshakeInitiatorSide(benchmark::State& state) {
  peer::ResponderSettings settings;
  settings.private_key = peer::random_private_key();
  const AwgConfig config = test::client_profile(peer::x25519_base(settings.private_key));
  std::copy_n(config.public_key.begin(), 32, settings.initiator_public_key.begin());
  uint32_t index = 1;
  for (auto _ : state) {
    auto pending = create_initiation(config, index++, std::nullopt);
    state.PauseTiming();
    peer::Responder responder(settings);
    const auto answers = responder.receive(pending.value().packet, kSource);
    state.ResumeTiming();
    if (answers.size() != 1) {
      state.SkipWithError("the peer did not answer");
      return;
    }
    auto keys = consume_response(pending.value(), config, answers.front());
    if (!keys) {
      state.SkipWithError("the response was refused");
      return;
    }
    benchmark::DoNotOptimize(keys);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeInitiatorSide)->Unit(benchmark::kMicrosecond);

}  // namespace
