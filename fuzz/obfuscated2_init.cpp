// A client's 64-byte obfuscated2 init, then the bytes after it: the keyed
// parse with a secret taken from the input, the secret-less decode and the
// DC rewrite of the SOCKS5 front end, and the client's streams run over the
// rest. A rewrite touches the DC field alone.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "mtproto/crypto.h"

using namespace zelpor::mtproto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ConstByteSpan input(data, size);
  is_http_request(input);
  const auto header = decode_obfuscated2_header(input);
  const std::int16_t dc_field = header ? static_cast<std::int16_t>(-header->dc_id) : 2;
  const Bytes moved = retarget_obfuscated2_header(input, dc_field);
  zelpor::fuzz::check(moved.size() == size, "a retargeted init keeps its size");
  for (std::size_t i = 0; i < size; ++i)
    if (i != 60 && i != 61) zelpor::fuzz::check(moved[i] == data[i], "a retarget touches only the DC field");
  if (size < kInitSize) return 0;

  const std::span<const std::uint8_t, kInitSize> init(data, kInitSize);
  is_forbidden_init_prefix(init);
  const ConstByteSpan rest = input.subspan(kInitSize);
  const ConstByteSpan secret = rest.first(std::min<std::size_t>(rest.size(), 16));
  auto streams = parse_client_init(init, secret);
  if (!streams) return 0;
  Bytes relayed(rest.begin(), rest.end());
  AesCtrStream twin = streams->decryptor.clone();
  streams->decryptor.apply(relayed);
  twin.apply(relayed);
  zelpor::fuzz::check(std::equal(relayed.begin(), relayed.end(), rest.begin()),
                      "a stream and its clone give the same keystream");
  return 0;
}
