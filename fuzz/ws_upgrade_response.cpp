// A relay's answer to the upgrade request: the head read line by line as
// the dial reads it, then checked against the request's key, and the colo
// taken from an accepted answer's headers. An accepted answer's status
// line names 101, and its Sec-WebSocket-Accept is the key's accept value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "tunnel_tasks.h"
#include "ws/handshake.h"
#include "ws/test_support.h"
#include "ws/ws_stream.h"

using namespace zelpor;
using namespace zelpor::ws;

namespace {

// The key whose accept value the relay stand-ins answer with, and that
// value (RFC 6455's own example).
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kKeyAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// The status code of a status line: the digits after its first space, up
// to the next (a "+" and leading zeros before them allowed).
std::optional<unsigned long> status_code(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view code = line.substr(space + 1);
  code = code.substr(0, code.find(' '));
  if (code.starts_with('+')) code.remove_prefix(1);
  if (!code.empty() && code.find_first_not_of('0') != std::string_view::npos)
    code.remove_prefix(code.find_first_not_of('0'));
  if (code.empty() || code.size() > 9 ||
      !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoul(std::string(code));
}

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
  if (!answer) return 0;
  fuzz::check(status_code(head->front()) == 101ul, "an accepted answer is a 101");
  const auto accept = answer->headers.find("sec-websocket-accept");
  fuzz::check(accept != answer->headers.end() && accept->second == kKeyAccept,
              "an accepted answer's Sec-WebSocket-Accept is the key's");
  colo_from_headers(answer->headers);
  return 0;
}
