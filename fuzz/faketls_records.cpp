// A client's FakeTLS bytes: the first record's payload answered as a
// ClientHello, then every record header walked as the record reader walks
// them. A header written for a payload length reads back as that length.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "mtproto/faketls.h"

using namespace zelpor::mtproto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  static constexpr std::array<std::uint8_t, 16> kSecret{0xDE, 0xAD, 0xBE, 0xEF};
  bool first = true;
  for (std::size_t at = 0; at + kTlsHeaderSize <= size;) {
    const TlsRecordHeader header = parse_tls_record_header(input.subspan(at).first<kTlsHeaderSize>());
    at += kTlsHeaderSize;
    if (header.length > kMaxTlsReadPayload) break;
    const auto payload = input.subspan(at, std::min(header.length, size - at));
    if (first) {
      const ClientHelloFields fields = read_client_hello_fields(payload);
      const ServerHello reply = faketls_server_reply(payload, kSecret);
      if (fields.session_id)
        zelpor::fuzz::check(std::search(reply.begin(), reply.end(), fields.session_id->begin(),
                                        fields.session_id->end()) != reply.end(),
                            "the reply echoes the client's session id");
      first = false;
    }
    const auto written = application_data_header(header.length);
    const TlsRecordHeader again = parse_tls_record_header(written);
    zelpor::fuzz::check(again.type == kTlsApplicationData && again.length == header.length,
                        "a record header reads back as written");
    at += payload.size();
  }
  return 0;
}
