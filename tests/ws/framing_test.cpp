// Frames, masks, upgrade request bytes, response checks and the receive and
// send paths over an in-memory stream.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/log.h"
#include "test_support.h"
#include "core/text.h"
#include "ws/frame.h"
#include "ws/frame_reader.h"
#include "ws/handshake.h"
#include "ws/heartbeat.h"
#include "ws/send.h"

namespace zelpor::ws {
namespace {

namespace asio = boost::asio;
using test::MemoryTransport;
using Bytes = std::vector<uint8_t>;

// The string_view is built from a C string at the call sites, so a literal ends at its first NUL;
// payloads with zero bytes, such as ping ids, are spelled as byte lists instead.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A frame as the relay would send it (unmasked unless a key is given).
Bytes relay_frame(uint8_t opcode, const Bytes& payload, bool fin = true, const MaskKey* key = nullptr) {
  // Reserves room for the largest header because the real header length is known only once
  // encode_ws_frame_header has returned it; the buffer is then trimmed to header plus payload.
  Bytes out(kMaxFrameHeader + payload.size());
  const std::size_t h = encode_ws_frame_header(out.data(), opcode, payload.size(), fin, key);
  out.resize(h + payload.size());
  // The header encoder writes the key but never sees the payload, so the payload has to be masked
  // here with the same key.
  if (key)
    mask_copy(out.data() + h, payload.data(), payload.size(), *key);
  else
    std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(h));
  return out;
}

// Takes exactly one frame: whatever follows the header counts as payload, and the header's own
// length field is not consulted. split_frames is the one to use for several frames in a row.
Bytes unmask_frame(const Bytes& frame, FrameHeader* header_out = nullptr) {
  auto h = parse_ws_frame_header(frame);
  EXPECT_TRUE(h);
  Bytes payload(frame.begin() + static_cast<std::ptrdiff_t>(h->header_size), frame.end());
  // Masking is an XOR, so running it again with the key from the header restores the plain bytes,
  // and it can be done in place.
  if (h->masked) mask_copy(payload.data(), payload.data(), payload.size(), h->key);
  if (header_out) *header_out = *h;
  return payload;
}

// Splits recorded output into frames.
std::vector<std::pair<FrameHeader, Bytes>> split_frames(const Bytes& wire) {
  std::vector<std::pair<FrameHeader, Bytes>> frames;
  std::size_t pos = 0;
  // Each round parses a header at pos, takes the payload length from it and moves on by header
  // plus payload. An empty recording gives an empty list.
  while (pos < wire.size()) {
    auto h = parse_ws_frame_header(std::span(wire).subspan(pos));
    // Bytes that do not parse as a header end the walk quietly and the frames before them are
    // still returned, which is why the callers also check the number of frames.
    if (!h) break;
    const auto start = wire.begin() + static_cast<std::ptrdiff_t>(pos + h->header_size);
    Bytes payload(start, start + static_cast<std::ptrdiff_t>(h->length));
    if (h->masked) mask_copy(payload.data(), payload.data(), payload.size(), h->key);
    frames.emplace_back(*h, std::move(payload));
    pos += h->header_size + h->length;
  }
  return frames;
}

TEST(Frame, ShortestLengthFormAndMaskedHeaderSizes) {
  // The lengths sit on both sides of each switch of length form. A masked header is 2 fixed bytes,
  // 0, 2 or 8 bytes of extended length and a 4-byte key: 125 gives 2+0+4 = 6, 126 gives 2+2+4 = 8
  // and 65536 gives 2+8+4 = 14.
  struct Case {
    std::size_t length;
    std::size_t header;
    uint8_t length_code;
  } cases[] = {{0, 6, 0}, {125, 6, 125}, {126, 8, 126}, {65535, 8, 126}, {65536, 14, 127}};
  for (const auto& c : cases) {
    const Bytes payload(c.length, 0xAB);
    const Bytes frame = build_ws_frame(kOpBinary, payload, true, true);
    ASSERT_EQ(frame.size(), c.header + c.length) << c.length;
    // 0x82 is the FIN bit 0x80 together with the binary opcode 2. In the second byte 0x80 is the
    // mask bit, with the length code in the lower seven bits.
    EXPECT_EQ(frame[0], 0x82);
    EXPECT_EQ(frame[1], 0x80 | c.length_code);
    FrameHeader h;
    EXPECT_EQ(unmask_frame(frame, &h), payload);
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.header_size, c.header);
  }
  // With both flags false neither top bit is set: 0x09 is the bare ping opcode and 0x01 the bare
  // length, and the payload follows at once because there is no key.
  EXPECT_EQ(build_ws_frame(kOpPing, bytes_of("x"), false, false), (Bytes{0x09, 0x01, 'x'}));
}

TEST(Frame, FreshKeyPerFrame) {
  const Bytes payload(64, 0x11);
  const Bytes a = build_ws_frame(kOpBinary, payload, true, true);
  const Bytes b = build_ws_frame(kOpBinary, payload, true, true);
  // A 64-byte payload uses the short length form, so the key lies in bytes 2 to 5. Two random keys
  // could match by chance, but only about once in four billion runs.
  EXPECT_NE(Bytes(a.begin() + 2, a.begin() + 6), Bytes(b.begin() + 2, b.begin() + 6));
  EXPECT_NE(a, b);
}

TEST(Frame, MaskCopyAtAnyOffsetMatchesBytewiseXor) {
  const MaskKey key{0x01, 0x02, 0x03, 0x04};
  // 37 is not a multiple of 4, 8 or 16, so a copy that works in wider blocks is left with a tail
  // that has to be right as well.
  Bytes src(37);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7);
  // Offsets 0 to 3 start at each of the four key bytes and 5 has to wrap around: its first byte is
  // XORed with key[5 % 4], which is key[1] = 0x02.
  for (std::size_t offset : {0u, 1u, 2u, 3u, 5u}) {
    Bytes dst(src.size());
    mask_copy(dst.data(), src.data(), src.size(), key, offset);
    for (std::size_t i = 0; i < src.size(); ++i) ASSERT_EQ(dst[i], src[i] ^ key[(offset + i) % 4]);
  }
}

TEST(Handshake, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Sixteen random bytes in base64 take 24 characters, the last two of them padding. A second call
  // must give another key, since each connection needs its own.
  const std::string key = generate_ws_key();
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(key.substr(22), "==");
  EXPECT_NE(key, generate_ws_key());
}

TEST(Handshake, RelayPaths) {
  // A relay path needs exactly /tcp or /tcp-v2 before the query and a parameter named exactly
  // target, in whatever position, with a value that is not empty. A lone plus sign counts as a
  // value, while /tcpx and targets show that a matching prefix is not enough.
  struct Case {
    const char* path;
    bool relay;
  } cases[] = {{"/tcp?target=x", true},
               {"/tcp-v2?target=x", true},
               {"/tcp-v2?a=1&target=149.154.167.51%3A443", true},
               {"/tcp?target=", false},
               {"/tcpx?target=x", false},
               {"/tcp", false},
               {"/tcp-v2?targets=x", false},
               {"/apiws", false},
               {"/tcp?target=+", true}};
  for (const auto& c : cases) EXPECT_EQ(is_tcp_relay_path(c.path), c.relay) << c.path;
}

TEST(Handshake, RequestBytes) {
  // These bytes split into the six-bit values 62, 63, 60 and 1, which are "-_8B" in the URL-safe
  // alphabet. The standard alphabet would give "+/8B", so the case tells the two apart.
  const Bytes early{0xfb, 0xff, 0x01};
  // An empty path falls back to /apiws. Missing and empty early data are treated alike: both give
  // the binary protocol on /apiws and no protocol line on a relay path. Early data that is not
  // empty takes the place of the word binary.
  struct Case {
    std::string path;
    std::optional<Bytes> early;
    std::string protocol_line;
    std::string target;
  } cases[] = {
      {"", std::nullopt, "Sec-WebSocket-Protocol: binary\r\n", "/apiws"},
      {"/apiws", Bytes{}, "Sec-WebSocket-Protocol: binary\r\n", "/apiws"},
      {"/tcp-v2?target=x", std::nullopt, "", "/tcp-v2?target=x"},
      {"/tcp-v2?target=x", Bytes{}, "", "/tcp-v2?target=x"},
      {"/apiws", early, "Sec-WebSocket-Protocol: -_8B\r\n", "/apiws"},
  };
  for (const auto& c : cases) {
    // The optional keeps "no early data" apart from "early data of length zero", so both forms
    // reach the builder. The span points into the case table, which outlives the call.
    std::optional<std::span<const uint8_t>> e;
    if (c.early) e = std::span<const uint8_t>(*c.early);
    auto request = build_upgrade_request("relay.example.com", c.path, e, "KEYKEYKEYKEYKEYKEYKEYK==");
    ASSERT_TRUE(request) << c.path;
    // The whole text is compared, so the order of the headers, their spelling and the closing
    // blank line are all fixed by this test.
    EXPECT_EQ(*request,
              "GET " + c.target +
                  " HTTP/1.1\r\nHost: relay.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: KEYKEYKEYKEYKEYKEYKEYK==\r\nSec-WebSocket-Version: 13\r\n" +
                  c.protocol_line + "\r\n");
  }
  // Early data travels in the protocol header, which relay paths do not send, so the combination
  // is refused instead of the bytes being dropped silently.
  auto refused = build_upgrade_request("h", "/tcp?target=x", std::span<const uint8_t>(early), "k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(*refused.error().other_text(), "TCP relay requires binary frames after readiness ACK");
}

TEST(Handshake, HostThatWouldBreakTheRequestIsRefused) {
  // The host goes straight into the request text, where a line break would start a header of its
  // own. The NUL case is built with an explicit length of 5, as the string would otherwise end at
  // "nul" and be an acceptable host.
  for (const std::string& host : std::vector<std::string>{"evil.com\r\nX-Injected: 1", "a b", "tab\there",
                                                          std::string("nul\0x", 5), "", "del\x7f"}) {
    auto request = build_upgrade_request(host, "/apiws", std::nullopt, "k");
    ASSERT_FALSE(request) << host;
    EXPECT_TRUE(request.error().is_other());
  }
  // Brackets, colons and a port must still pass, so that IPv6 literals can be used as the host.
  EXPECT_TRUE(build_upgrade_request("[::1]:8443", "/apiws", std::nullopt, "k"));
}

TEST(Handshake, PathThatWouldBreakTheRequestIsRefused) {
  // The length 49 covers the full literal including what follows the NUL; without it the path
  // would be cut to a harmless one and the case would test nothing.
  for (const std::string& path :
       std::vector<std::string>{std::string("/apiws?dst=149.154.167.151\0\r\nX-Injected: yes&dc=2", 49),
                                "/apiws?dst=a\r\nX: 1", "/a b", "/tab\there", "/del\x7f"}) {
    auto request = build_upgrade_request("relay.example.com", path, std::nullopt, "k");
    ASSERT_FALSE(request) << path;
    EXPECT_EQ(*request.error().other_text(), "invalid relay path: white space or control characters");
  }
}

std::vector<std::string> lines_of(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

TEST(Handshake, ResponseChecks) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  // Status 0 stands for a status line without a readable code, and the line itself is then
  // reported; two spaces before 101 are enough to cause that. A 101 answer with a wrong header
  // keeps its code but reports the failed check as the status line. Header names and the Upgrade
  // value ignore case and outer spaces, yet "websocket, h2c" is refused because the whole value
  // must match.
  struct Case {
    std::vector<std::string> lines;
    int status;  // -1: accepted
    std::string status_line;
  } cases[] = {
      {{}, 0, "empty response"},
      {{"HTTP/1.1 101 Switching Protocols", "Upgrade: WebSocket", accept}, -1, ""},
      {{"HTTP/1.1 101 Switching Protocols", "upgrade:   websocket  ",
        "SEC-WEBSOCKET-ACCEPT:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo= "},
       -1,
       ""},
      {{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket, h2c", accept},
       101,
       "Invalid Upgrade Header"},
      {{"HTTP/1.1 101 Switching Protocols", accept}, 101, "Invalid Upgrade Header"},
      {{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket"},
       101,
       "Invalid Sec-WebSocket-Accept Header"},
      {{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Sec-WebSocket-Accept: x"},
       101,
       "Invalid Sec-WebSocket-Accept Header"},
      {{"HTTP/1.1"}, 0, "HTTP/1.1"},
      {{"HTTP/1.1  101 Switching Protocols"}, 0, "HTTP/1.1  101 Switching Protocols"},
      {{"HTTP/1.1 abc"}, 0, "HTTP/1.1 abc"},
      {{"HTTP/1.1 403 Forbidden", "no colon here"}, 403, "HTTP/1.1 403 Forbidden"},
  };
  // Rejected answers are logged to stderr, so the output is captured over the loop and thrown away
  // at the end to keep the test log readable.
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    auto answer = check_upgrade_response(c.lines, key);
    if (c.status < 0) {
      EXPECT_TRUE(answer) << c.lines[1];
      continue;
    }
    ASSERT_FALSE(answer);
    // as_handshake gives a pointer that is null for other kinds of error, so it is asserted before
    // the fields are read.
    const auto* h = answer.error().as_handshake();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status_code, c.status);
    EXPECT_EQ(h->status_line, c.status_line);
    EXPECT_TRUE(h->location.empty());
  }
  testing::internal::GetCapturedStderr();
}

TEST(Handshake, RejectedAnswerKeepsHeadersAndLocation) {
  testing::internal::CaptureStderr();
  auto answer =
      check_upgrade_response(lines_of({"HTTP/1.1 301 Moved Permanently", "Location: https://elsewhere/",
                                       "Retry-After: 30", "X-Dup: one", "x-dup: two"}),
                             "k");
  // Reading the capture also ends it. The dash after cf-ray is what the log shows when the answer
  // has no such header.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[WARN] WebSocket handshake rejected HTTP 301: HTTP/1.1 301 Moved Permanently (cf-ray=-)\n");
  const auto* h = answer.error().as_handshake();
  EXPECT_EQ(h->location, "https://elsewhere/");
  // Header names are stored in lower case, so lookups must use that form. X-Dup and x-dup
  // therefore fall on one key, where the later value replaces the earlier one.
  EXPECT_EQ(h->headers.at("retry-after"), "30");
  EXPECT_EQ(h->headers.at("x-dup"), "two");
}

// The location code is the part of cf-ray behind the dash, in upper case. A part that is too long
// or empty is passed over in favour of cf-colo or x-colo, whose value is trimmed as well, and
// UNKNOWN is the answer when nothing fits.
TEST(Handshake, ColoFromHeaders) {
  using H = std::map<std::string, std::string>;
  EXPECT_EQ(colo_from_headers(H{{"cf-ray", "8a1b2c3d4e5f-fra"}}), "FRA");
  EXPECT_EQ(colo_from_headers(H{{"cf-ray", "8a1b-toolongcolo"}, {"cf-colo", " ams "}}), "AMS");
  EXPECT_EQ(colo_from_headers(H{{"cf-ray", "8a1b-"}, {"x-colo", "waw"}}), "WAW");
  EXPECT_EQ(colo_from_headers(H{}), "UNKNOWN");
}

TEST(ConnectionErrorReason, ShortTexts) {
  // WouldBlock is reported as a timeout like the real one. A rejected handshake is cut down to its
  // code, without the status line. The number 111 is the Linux value of ECONNREFUSED.
  struct Case {
    ConnectionError error;
    std::string reason;
  } cases[] = {
      {ConnectionError::io(rt::IoError::timed_out()), "timeout"},
      {ConnectionError::io(rt::IoError::from_kind(rt::IoErrorKind::WouldBlock)), "timeout"},
      {ConnectionError::io(rt::IoError::from_os(ECONNREFUSED)), "Connection refused (os error 111)"},
      {ConnectionError::handshake({429, "HTTP/1.1 429", {}, {}}), "http 429"},
      {ConnectionError::timeout(), "timeout"},
      {ConnectionError::canceled(), "canceled"},
      {ConnectionError::other("WebSocket closed"), "WebSocket closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(uplink_error_reason(c.error), c.reason);
}

TEST(Heartbeat, KeepalivePolicyFromProfileSeconds) {
  // The table fits idle being the profile value held between 15 and 60 seconds, and pong being
  // half of idle held between 10 and 25. For 40 that gives 40 and 20; for 0 idle rises to 15 and
  // pong to 10; for 100 they stop at 60 and 25.
  struct Case {
    uint64_t keep_alive, idle, pong;
  } cases[] = {{0, 15, 10},  {10, 15, 10}, {15, 15, 10}, {30, 30, 15},
               {40, 40, 20}, {60, 60, 25}, {100, 60, 25}};
  for (const auto& c : cases) {
    const auto p = keepalive_policy_for(c.keep_alive);
    EXPECT_EQ(p.idle.count(), static_cast<long>(c.idle)) << c.keep_alive;
    EXPECT_EQ(p.pong.count(), static_cast<long>(c.pong)) << c.keep_alive;
  }
  // The interval may differ from call to call, so many draws are held against both bounds, which
  // are themselves allowed.
  for (int i = 0; i < 2000; ++i) {
    const auto ms = heartbeat_interval().count();
    ASSERT_GE(ms, 4000);
    ASSERT_LE(ms, 6000);
  }
}

TEST(Text, LossyUtf8) {
  EXPECT_EQ(core::decode_utf8_lossy(std::string_view("bye")), "bye");
  // 0xff can never occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD, while its neighbours
  // stay. The literals are split because a hex escape would otherwise swallow the following b as
  // another digit.
  EXPECT_EQ(core::decode_utf8_lossy(std::string_view("a\xff"
                                                     "b")),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(core::decode_utf8_lossy(std::string_view("\xd0\x9f\xd1\x80")), "\xd0\x9f\xd1\x80");
}

// --- The tunnel over an in-memory stream ---------------------------------

class MemoryTunnel : public testing::Test {
 protected:
  asio::thread_pool pool{2};
  // The test and the stream share this object: input is what the stream will read and written is
  // what it has sent. A test that needs a fresh connection puts a new object here before calling
  // open().
  std::shared_ptr<MemoryTransport::Shared> wire = std::make_shared<MemoryTransport::Shared>();

  // The stream starts with an empty BufferedReader, as if the handshake had left no bytes behind,
  // so each byte it sees comes from the wire.
  WsStreamPtr open() {
    return std::make_shared<WsStream>(std::make_unique<MemoryTransport>(wire), BufferedReader{}, "relay.test",
                                      "UNKNOWN");
  }
  void feed(Bytes chunk) { wire->input.push_back(std::move(chunk)); }
  // Joins the frames into one chunk, so that a single read can bring several of them and frame
  // borders do not coincide with read borders.
  void feed_frames(std::initializer_list<Bytes> frames) {
    Bytes all;
    for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    feed(std::move(all));
  }
  rt::Result<Bytes, ConnectionError> receive(const WsStreamPtr& s) {
    return test::run_on(pool, ws_poll_read_frame(s));
  }
  // I/O errors are given with their full text because uplink_error_reason would shorten some of
  // them, such as timeouts. Other errors have no such text and go through it.
  std::string receive_error(const WsStreamPtr& s) {
    auto r = receive(s);
    EXPECT_FALSE(r);
    if (r) return "";
    if (auto* io = r.error().as_io()) return io->to_string();
    return uplink_error_reason(r.error());
  }
};

TEST_F(MemoryTunnel, ReassemblyAcrossPingAndLoneContinuation) {
  // A ping between fragments must be answered without disturbing the message being built. A
  // continuation with no message open is delivered at once as a message of its own, even without
  // FIN. The text frame holds invalid UTF-8 and still arrives as raw bytes.
  feed_frames(
      {relay_frame(kOpBinary, bytes_of("ab"), false), relay_frame(kOpPing, bytes_of("p")),
       relay_frame(kOpContinuation, bytes_of("cd"), false), relay_frame(kOpContinuation, bytes_of("e"), true),
       relay_frame(kOpContinuation, bytes_of("lone"), false), relay_frame(kOpText, bytes_of("\xff text"))});
  auto s = open();
  EXPECT_EQ(receive(s).value(), bytes_of("abcde"));
  EXPECT_EQ(receive(s).value(), bytes_of("lone"));
  EXPECT_EQ(receive(s).value(), bytes_of("\xff text"));
  auto frames = split_frames(wire->written);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first.opcode, kOpPong);
  // Frames sent by the client side of a WebSocket have to be masked, and the pong is no exception.
  EXPECT_TRUE(frames[0].first.masked);
  EXPECT_EQ(frames[0].second, bytes_of("p"));
}

TEST_F(MemoryTunnel, MaskedRelayFramesUnknownOpcodesAndNewMessageReplacingUnfinished) {
  const MaskKey key{9, 8, 7, 6};
  // The frame with the unknown opcode 0x3 is skipped without an error. A new binary frame while
  // "old" still waits for its continuation discards the unfinished part, so the second receive
  // gives "new" and not "oldnew".
  feed_frames({relay_frame(kOpBinary, bytes_of("masked"), true, &key), relay_frame(0x3, bytes_of("skip")),
               relay_frame(kOpBinary, bytes_of("old"), false),
               relay_frame(kOpBinary, bytes_of("new"), true)});
  auto s = open();
  EXPECT_EQ(receive(s).value(), bytes_of("masked"));
  EXPECT_EQ(receive(s).value(), bytes_of("new"));
}

// One message buffer reused across messages of other sizes, a fragmented
// one and a ping between: each delivery holds exactly its own bytes.
TEST_F(MemoryTunnel, ReusedMessageBufferHoldsOnlyEachMessage) {
  // 70000 bytes need the 64-bit length form. Having this message first and last makes the buffer
  // shrink to small and empty messages and then grow again.
  Bytes large(70000);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7 + 1);
  feed_frames({relay_frame(kOpBinary, large), relay_frame(kOpBinary, bytes_of("short")),
               relay_frame(kOpBinary, bytes_of("frag"), false), relay_frame(kOpPing, bytes_of("p")),
               relay_frame(kOpContinuation, bytes_of("mented"), true), relay_frame(kOpBinary, {}),
               relay_frame(kOpBinary, large)});
  auto s = open();
  // The one vector is passed to each receive, which has to replace its contents; bytes left from
  // the large message would show up behind "short".
  rt::ByteVector message;
  const Bytes expected[] = {large, bytes_of("short"), bytes_of("fragmented"), {}, large};
  for (const auto& e : expected) {
    ASSERT_TRUE(test::run_on(pool, ws_poll_read_frame_into(s, message)));
    EXPECT_EQ(Bytes(message.begin(), message.end()), e);
  }
}

// Messages already whole in the read buffer behind the one just read are
// appended to it, through the cipher in stream order; a fragment, a control
// frame, a frame not yet all read and one that would take the message past
// the read buffer size stay for the next read.
TEST_F(MemoryTunnel, WholeBufferedMessagesAreAppendedBehindTheOneRead) {
  // Adding one is not its own inverse, unlike an XOR, so a byte that misses the cipher or passes
  // it twice differs from the expected value. It keeps no state, hence the null context.
  struct Shift {
    static void apply(void*, uint8_t* dst, const uint8_t* src, std::size_t n) noexcept {
      for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i] + 1);
    }
  };
  const PayloadCipher cipher{Shift::apply, nullptr};
  const auto shifted = [](Bytes b) {
    for (auto& c : b) ++c;
    return b;
  };
  const auto joined = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const MaskKey key{1, 2, 3, 4};
  // The sizes are chosen against the 131,072-byte limit: "after" and the first large message make
  // 70,005 bytes and fit together, while 70,000 + 65,000 = 135,000 does not, although the middle
  // message is already buffered by then.
  const Bytes big(70000, 0x41), mid(65000, 0x42);
  // This frame has 2 header bytes and 5 of payload. Its first three bytes hold a complete header
  // and one payload byte, so the append step must look at the length and not just at whether a
  // header can be parsed.
  const Bytes later = relay_frame(kOpBinary, bytes_of("later"));
  // The read buffer takes the first 131,072 bytes: the small frames, the
  // first large one and the head of the second; the fill that completes
  // the second brings the middle one whole and three bytes of the last.
  feed_frames({relay_frame(kOpBinary, bytes_of("one")), relay_frame(kOpBinary, bytes_of("two"), true, &key),
               relay_frame(kOpText, bytes_of("three")), relay_frame(kOpBinary, bytes_of("frag"), false),
               relay_frame(kOpContinuation, bytes_of("ment"), true), relay_frame(kOpPing, bytes_of("p")),
               relay_frame(kOpBinary, bytes_of("after")), relay_frame(kOpBinary, big),
               relay_frame(kOpBinary, big), relay_frame(kOpBinary, mid),
               Bytes(later.begin(), later.begin() + 3)});
  feed(Bytes(later.begin() + 3, later.end()));
  auto s = open();
  rt::ByteVector message;
  // read is the message after the receive alone, appended the number of further messages taken
  // from the buffer, and whole the contents after that.
  struct Step {
    Bytes read;
    std::size_t appended;
    Bytes whole;
  } steps[] = {
      {shifted(bytes_of("one")), 2, shifted(bytes_of("onetwothree"))},           // stops at a fragment
      {shifted(bytes_of("fragment")), 0, shifted(bytes_of("fragment"))},         // stops at a ping
      {shifted(bytes_of("after")), 1, shifted(joined(bytes_of("after"), big))},  // the next is not all read
      {shifted(big), 0, shifted(big)},  // the next would pass the read buffer size
      {shifted(mid), 0, shifted(mid)},  // the next is not all read
      {shifted(bytes_of("later")), 0, shifted(bytes_of("later"))},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(test::run_on(pool, ws_poll_read_frame_into(s, message, &cipher)));
    EXPECT_EQ(Bytes(message.begin(), message.end()), step.read);
    // The append goes on from where the receive stopped, so it needs the same cipher and must
    // follow it directly on the same message.
    EXPECT_EQ(ws_append_buffered_messages(*s, message, &cipher), step.appended);
    EXPECT_EQ(Bytes(message.begin(), message.end()), step.whole);
  }
  auto frames = split_frames(wire->written);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first.opcode, kOpPong);
}

// A cipher given to the receive runs every data byte through it once, in
// order across messages and fragments, whether the bytes come through the
// read buffer or (a large frame) straight into place, masked or not; a
// ping's payload, answered between fragments, is left alone.
TEST_F(MemoryTunnel, PayloadCipherRunsOverDataBytesOnly) {
  // Each byte is XORed with a value that depends on its position in the stream, so a byte skipped,
  // repeated or out of order spoils what follows. At position 0 the value is 7, which turns 'f'
  // (0x66) into 'a' (0x61).
  struct Counting {
    std::size_t position = 0;
    static uint8_t at(std::size_t i) { return static_cast<uint8_t>(i * 31 + 7); }
    static void apply(void* self, uint8_t* dst, const uint8_t* src, std::size_t n) noexcept {
      auto& c = *static_cast<Counting*>(self);
      for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] ^ at(c.position + i);
      c.position += n;
    }
  } counting;
  const PayloadCipher cipher{Counting::apply, &counting};
  // Larger than three read buffers, so this frame cannot be held in the buffer as a whole.
  Bytes large(3 * kReadBufferSize + 5);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 3);
  const MaskKey key{4, 3, 2, 1};
  feed_frames({relay_frame(kOpBinary, bytes_of("first"), false), relay_frame(kOpPing, bytes_of("ping")),
               relay_frame(kOpContinuation, bytes_of("second"), true), relay_frame(kOpBinary, large),
               relay_frame(kOpBinary, bytes_of("masked"), true, &key)});
  auto s = open();
  rt::ByteVector message;
  // This count runs on across the messages, just as the cipher's own position does; starting again
  // at zero for each message would give wrong expected bytes.
  std::size_t position = 0;
  for (const Bytes& plain : {bytes_of("firstsecond"), large, bytes_of("masked")}) {
    ASSERT_TRUE(test::run_on(pool, ws_poll_read_frame_into(s, message, &cipher)));
    Bytes expected = plain;
    for (auto& b : expected) b ^= Counting::at(position++);
    EXPECT_EQ(Bytes(message.begin(), message.end()), expected);
  }
  // Both counts must end at 11 + large + 6. Had the ping gone through the cipher, its four bytes
  // would make the cipher's count larger.
  EXPECT_EQ(counting.position, position);
  auto frames = split_frames(wire->written);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first.opcode, kOpPong);
  EXPECT_EQ(frames[0].second, bytes_of("ping"));
}

TEST_F(MemoryTunnel, CloseFramesGiveEofTextsAndEcho) {
  // The close code is the first two bytes, high byte first: 0x03E8 is 1000. The echo repeats the
  // code but drops the reason. With no code, or a single byte that cannot hold one, 1005 is
  // reported, yet that number is never sent: the echo repeats the payload as it came.
  struct Case {
    Bytes payload;
    std::string error;
    Bytes echo;
  } cases[] = {{{0x03, 0xE8, 'b', 'y', 'e'}, "EOF (code 1000: bye)", {0x03, 0xE8}},
               {{}, "EOF (code 1005)", {}},
               {{0x03, 0xE9}, "EOF (code 1001)", {0x03, 0xE9}},
               {{0x07}, "EOF (code 1005)", {0x07}}};
  // The close message is logged at debug level, so verbose logging has to be on. It is a
  // process-wide setting and is turned off again after the loop for the tests that follow.
  core::set_verbose_logging(true);
  for (const auto& c : cases) {
    wire = std::make_shared<MemoryTransport::Shared>();
    feed(relay_frame(kOpClose, c.payload));
    auto s = open();
    testing::internal::CaptureStderr();
    EXPECT_EQ(receive_error(s), c.error);
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.error == "EOF (code 1000: bye)") {
      EXPECT_EQ(log, "[DEBUG] WebSocket remote OP_CLOSE code=1000 reason='bye'\n");
    }
    auto frames = split_frames(wire->written);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first.opcode, kOpClose);
    EXPECT_EQ(frames[0].second, c.echo);
    EXPECT_TRUE(s->is_closed());
    // The read count shows that a receive on a closed tunnel answers "EOF" by itself, without
    // asking the transport again.
    const int reads = wire->reads;
    EXPECT_EQ(receive_error(s), "EOF");
    EXPECT_EQ(wire->reads, reads);
  }
  core::set_verbose_logging(false);
}

TEST_F(MemoryTunnel, SizeLimits) {
  // A frame of exactly 16 MiB is accepted (delivered in small pieces).
  Bytes exact = relay_frame(kOpBinary, Bytes(kMaxFramePayload, 0x42));
  // The frame is 16 MiB plus a 10-byte header, so it arrives as 16 chunks of 1 MiB and one of 10
  // bytes; std::min keeps the last chunk within the data.
  for (std::size_t pos = 0; pos < exact.size(); pos += 1 << 20)
    feed(Bytes(exact.begin() + static_cast<std::ptrdiff_t>(pos),
               exact.begin() + static_cast<std::ptrdiff_t>(std::min(exact.size(), pos + (1 << 20)))));
  auto s = open();
  auto big = receive(s);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), kMaxFramePayload);

  // One byte more: refused from the header alone.
  uint8_t header[kMaxFrameHeader];
  const auto n = encode_ws_frame_header(header, kOpBinary, kMaxFramePayload + 1, true, nullptr);
  // No payload follows this header. A reader that waited for the payload before checking the
  // length would report the end of the stream instead.
  feed(Bytes(header, header + n));
  EXPECT_EQ(receive_error(s), "frame too large: 16777217 bytes (max 16777216)");
  EXPECT_EQ(receive_error(s), "EOF");

  // Fragments adding up to one byte over the limit.
  wire = std::make_shared<MemoryTransport::Shared>();
  // Neither fragment breaks the limit for a single frame, so the refusal has to come from the
  // running total, 16,777,216 + 1.
  feed_frames(
      {relay_frame(kOpBinary, Bytes(kMaxFramePayload, 1), false), relay_frame(kOpContinuation, Bytes(1, 2))});
  auto s2 = open();
  EXPECT_EQ(receive_error(s2), "reassembled frame too large: 16777217 bytes");
  EXPECT_TRUE(s2->is_closed());
}

TEST_F(MemoryTunnel, EndOfStreamInsideAFrameClosesTheTunnel) {
  Bytes frame = relay_frame(kOpBinary, bytes_of("truncated"));
  // Eight of the 11 bytes remain: the header promises nine payload bytes and six arrive. This end
  // in the middle of a frame has a text of its own, unlike the plain "EOF" after a close.
  frame.resize(frame.size() - 3);
  feed(frame);
  auto s = open();
  EXPECT_EQ(receive_error(s), "unexpected end of file");
  EXPECT_TRUE(s->is_closed());
}

TEST_F(MemoryTunnel, SendsBatchesAndFragments) {
  auto s = open();
  // The empty payload in the middle must still leave as a frame, made of the 2 fixed bytes and the
  // 4-byte key.
  const std::vector<Bytes> batch = {bytes_of("one"), Bytes{}, bytes_of("three")};
  ASSERT_TRUE(test::run_on(pool, ws_send_batch(s, std::span<const Bytes>(batch))));
  const Bytes big(kMaxFramePayload + 1, 0x33);
  ASSERT_TRUE(test::run_on(pool, ws_send(s, big)));
  auto frames = split_frames(wire->written);
  // Three frames come from the batch and two from the large message, which is one byte over the
  // frame limit: a full binary frame without FIN, then a continuation with the last byte and FIN.
  ASSERT_EQ(frames.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].first.opcode, kOpBinary);
    EXPECT_TRUE(frames[i].first.fin);
    EXPECT_TRUE(frames[i].first.masked);
    EXPECT_EQ(frames[i].second, batch[i]);
  }
  EXPECT_EQ(frames[1].first.header_size, 6u);
  EXPECT_EQ(frames[3].first.opcode, kOpBinary);
  EXPECT_FALSE(frames[3].first.fin);
  EXPECT_EQ(frames[3].first.length, kMaxFramePayload);
  EXPECT_EQ(frames[3].first.header_size, 14u);
  EXPECT_EQ(frames[4].first.opcode, kOpContinuation);
  EXPECT_TRUE(frames[4].first.fin);
  EXPECT_EQ(frames[4].second, Bytes(1, 0x33));
}

// A payload masked in place by its sender leaves as one whole frame with
// its key, whether the stream takes nothing at once (it is then written
// from the frame buffer), part of the header, part of the payload or all.
TEST_F(MemoryTunnel, PremaskedMessageLeavesWholeHoweverMuchIsTakenAtOnce) {
  Bytes plain(70000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13 + 5);
  // 70000 bytes need the long length form, so the masked header takes 2 + 8 + 4 = 14 bytes. The
  // sizes below stop inside the header, right behind it, one byte into the payload, midway, one
  // byte short and at the very end.
  const std::size_t frame_size = 14 + plain.size();
  for (const std::size_t at_once : {std::size_t{0}, std::size_t{3}, std::size_t{14}, std::size_t{15},
                                    std::size_t{40000}, frame_size - 1, frame_size}) {
    wire = std::make_shared<MemoryTransport::Shared>();
    wire->taken_at_once = at_once;
    auto s = open();
    const MaskKey key = draw_mask_key();
    Bytes masked = plain;
    // ws_send_masked expects a payload that is already masked and uses the key for the header. A
    // key that differs from the one used here would leave the receiver with garbage.
    mask_copy(masked.data(), masked.data(), masked.size(), key);
    ASSERT_TRUE(test::run_on(pool, ws_send_masked(s, masked, key))) << at_once;
    auto frames = split_frames(wire->written);
    ASSERT_EQ(frames.size(), 1u) << at_once;
    EXPECT_EQ(frames[0].first.opcode, kOpBinary);
    EXPECT_TRUE(frames[0].first.fin);
    EXPECT_TRUE(frames[0].first.masked);
    EXPECT_EQ(frames[0].first.key, key);
    EXPECT_EQ(frames[0].second, plain) << at_once;
  }
}

TEST_F(MemoryTunnel, CloseIsSentOnceAndLaterSendsFail) {
  auto s = open();
  // The second close must add nothing to the wire, and from then on each kind of send reports
  // failure without writing; the single frame counted below proves both.
  test::run_on(pool, ws_close_gracefully(s));
  test::run_on(pool, ws_close_gracefully(s));
  auto sent = test::run_on(pool, ws_send(s, bytes_of("late")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(*sent.error().other_text(), "WebSocket closed");
  const std::vector<Bytes> batch = {bytes_of("x")};
  EXPECT_FALSE(test::run_on(pool, ws_send_batch(s, std::span<const Bytes>(batch))));
  EXPECT_FALSE(test::run_on(pool, ws_send_ping(s)));
  auto masked = test::run_on(pool, ws_send_masked(s, batch[0], MaskKey{1, 2, 3, 4}));
  ASSERT_FALSE(masked);
  EXPECT_EQ(*masked.error().other_text(), "WebSocket closed");
  auto frames = split_frames(wire->written);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first.opcode, kOpClose);
  EXPECT_EQ(frames[0].first.length, 0u);
  EXPECT_EQ(receive_error(s), "EOF");
}

TEST_F(MemoryTunnel, PingIdsAndOutstandingPing) {
  auto s = open();
  ASSERT_TRUE(test::run_on(pool, ws_send_ping(s)));
  ASSERT_TRUE(test::run_on(pool, ws_send_ping(s)));  // still outstanding: nothing sent
  auto frames = split_frames(wire->written);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first.opcode, kOpPing);
  EXPECT_EQ(frames[0].first.header_size, 6u);
  // The payload is the ping id as eight bytes, high byte first, and the ids start at 1.
  EXPECT_EQ(frames[0].second, (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_TRUE(s->with_timing([](WsTiming& t) { return t.outstanding_ping.has_value(); }));
  // The pong is empty and does not repeat the id, yet it clears the outstanding ping, so its
  // payload is not compared.
  feed(relay_frame(kOpPong, Bytes{}));
  // A pong is handled inside the receive and delivers no message, so a data frame has to follow
  // for the receive to return a value.
  feed(relay_frame(kOpBinary, bytes_of("d")));
  ASSERT_TRUE(receive(s));
  EXPECT_FALSE(s->with_timing([](WsTiming& t) { return t.outstanding_ping.has_value(); }));
  ASSERT_TRUE(test::run_on(pool, ws_send_ping(s)));
  frames = split_frames(wire->written);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].second, (Bytes{0, 0, 0, 0, 0, 0, 0, 3}));  // the skipped call used id 2
}

TEST_F(MemoryTunnel, ResponseHeadLimits) {
  // A line of 16384 characters passes and one of 16387 does not; 99 headers pass and 100 do not.
  // The second case also shows that bare line feeds end a line and that the reader does not check
  // whether the first line looks like HTTP.
  struct Case {
    std::string head;
    std::string error;
  } cases[] = {
      {std::string("HTTP/1.1 101 OK\r\nX: ") + std::string(16384, 'a') + "\r\n\r\n", "header line too long"},
      {std::string(16384, 'a') + "\n\n", ""},
      {[] {
         std::string h = "HTTP/1.1 200 OK\r\n";
         for (int i = 0; i < 100; ++i) h += "X: y\r\n";
         return h + "\r\n";
       }(),
       "too many HTTP headers"},
      {[] {
         std::string h = "HTTP/1.1 200 OK\r\n";
         for (int i = 0; i < 99; ++i) h += "X: y\r\n";
         return h + "\r\n";
       }(),
       ""},
      {"HTTP/1.1 101 OK\r\nUpgr", "EOF"},
  };
  for (const auto& c : cases) {
    wire = std::make_shared<MemoryTransport::Shared>();
    feed(Bytes(c.head.begin(), c.head.end()));
    MemoryTransport transport(wire);
    // Each case gets its own reader, since bytes left in the buffer from one head would be taken
    // as the start of the next.
    BufferedReader reader;
    auto lines = test::run_on(pool, read_http_response_head(reader, transport));
    if (c.error.empty()) {
      EXPECT_TRUE(lines) << c.head.substr(0, 40);
    } else {
      ASSERT_FALSE(lines);
      // A stream that ends inside the head is an I/O error of the kind UnexpectedEof with the text
      // "EOF", while a broken limit is a plain text error, so the two are checked in different
      // ways.
      if (auto* io = lines.error().as_io()) {
        EXPECT_EQ(io->kind, rt::IoErrorKind::UnexpectedEof);
        EXPECT_EQ(io->to_string(), c.error);
      } else {
        EXPECT_EQ(*lines.error().other_text(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace zelpor::ws
