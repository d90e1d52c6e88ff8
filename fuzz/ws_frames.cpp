// A relay's bytes as the tunnel reads them: the first frame header parsed
// and written again, then every message the frame reader makes of the
// whole input (fragments joined, control frames answered). A header of
// shortest length form and clear reserved bits re-encodes to its own
// bytes; the messages framed again, back to back, read back as the same
// messages.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "tunnel_tasks.h"
#include "ws/frame.h"
#include "ws/frame_reader.h"
#include "ws/test_support.h"
#include "ws/ws_stream.h"

using namespace zelpor;
using namespace zelpor::ws;

namespace {

using Messages = std::vector<std::vector<uint8_t>>;

// The tunnel's receive loop: messages until the tunnel fails or closes.
rt::Task<Messages> receive_messages(WsStreamPtr stream, std::size_t limit) {
  Messages messages;
  while (messages.size() < limit) {
    auto message = co_await ws_poll_read_frame(stream);
    if (!message) break;
    messages.push_back(std::move(*message));
  }
  co_return messages;
}

Messages read_messages(std::vector<uint8_t> wire, std::size_t limit) {
  auto shared = std::make_shared<test::MemoryTransport::Shared>();
  if (!wire.empty()) shared->input.push_back(std::move(wire));
  auto stream = std::make_shared<WsStream>(std::make_unique<test::MemoryTransport>(shared), BufferedReader{},
                                           "relay.test", "UNKNOWN");
  return fuzz::run_tunnel_task(receive_messages(std::move(stream), limit));
}

void check_header_round_trip(std::span<const uint8_t> input) {
  const auto header = parse_ws_frame_header(input);
  if (!header) return;
  uint8_t out[kMaxFrameHeader];
  const std::size_t n = encode_ws_frame_header(out, header->opcode, header->length, header->fin,
                                               header->masked ? &header->key : nullptr);
  const auto again = parse_ws_frame_header(std::span<const uint8_t>(out, n));
  fuzz::check(again && again->fin == header->fin && again->opcode == header->opcode &&
                  again->masked == header->masked && again->length == header->length &&
                  (!header->masked || again->key == header->key) && again->header_size == n,
              "a written frame header reads back as the header");
  const bool reserved_clear = (input[0] & 0x70) == 0;
  const bool shortest = header->header_size == ws_frame_header_size(header->length, header->masked);
  if (reserved_clear && shortest)
    fuzz::check(n == header->header_size && std::equal(out, out + n, input.begin()),
                "a parsed frame header re-encodes to its own bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> input(data, size);
  check_header_round_trip(input);
  constexpr std::size_t kMaxMessages = 64;
  const auto messages = read_messages(std::vector<uint8_t>(input.begin(), input.end()), kMaxMessages);
  if (messages.empty()) return 0;
  std::vector<uint8_t> framed;
  for (const auto& message : messages) {
    const auto frame = build_ws_frame(kOpBinary, message, false, true);
    framed.insert(framed.end(), frame.begin(), frame.end());
  }
  fuzz::check(read_messages(std::move(framed), messages.size()) == messages,
              "messages framed again read back the same, one by one");
  return 0;
}
