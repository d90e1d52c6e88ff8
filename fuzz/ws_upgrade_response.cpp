// A relay's answer to the upgrade request: the head read line by line as
// the dial reads it, then checked against the request's key, and the colo
// taken from an accepted answer's headers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "tunnel_tasks.h"
#include "ws/handshake.h"
#include "ws/test_support.h"
#include "ws/ws_stream.h"

using namespace zelpor;
using namespace zelpor::ws;

namespace {

// The key whose accept value the relay stand-ins answer with.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto shared = std::make_shared<test::MemoryTransport::Shared>();
  if (size > 0) shared->input.emplace_back(data, data + size);
  test::MemoryTransport transport(shared);
  BufferedReader reader;
  auto head = fuzz::run_tunnel_task(read_http_response_head(reader, transport));
  if (!head) return 0;
  for (const auto& line : *head)
    fuzz::check(line.find('\n') == std::string::npos, "a head line holds no line feed");
  auto answer = check_upgrade_response(*head, kKey);
  if (answer) colo_from_headers(answer->headers);
  return 0;
}
