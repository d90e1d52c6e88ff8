/*
 * Checks the TLS-shaped framing around the MTProto stream: the server's reply and its digest, the
 * ClientHello field reader, the handshake, and the record reader and writer. The first tests call
 * the functions on byte vectors; the later ones run coroutines on one end of a loopback pair while
 * the test plays the client on the other with blocking calls in helper threads. Input made by
 * tls_record and client_hello goes in through send, and collected returns what the engine side
 * wrote. The order of calls matters: start_collecting has to come before collected, and end_input
 * after the last send.
 */
#include "mtproto/faketls.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "mtproto/reference.h"

namespace zelpor::mtproto {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testref::Bytes;
using testref::hex;

// A connected loopback TCP pair: `engine` is the side under test, `peer`
// plays the client with blocking calls.
class SocketPair {
 public:
  SocketPair() : engine(ctx), peer(ctx) {
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // One thread can connect and then accept, because the kernel completes the connection into the
    // listen backlog before accept is called.
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(engine);
  }
  // Both threads use members of this object, so they have to finish before those are destroyed;
  // destroying a std::thread that is still joinable would also terminate the program.
  ~SocketPair() {
    if (sender_.joinable()) sender_.join();
    if (collector_.joinable()) collector_.join();
  }

  // The peer sends from its own thread, so that large inputs cannot stall
  // on full socket buffers.
  void send(Bytes bytes) {
    // Joining the earlier sender keeps successive inputs in order, and assigning over a running
    // thread would terminate the program.
    if (sender_.joinable()) sender_.join();
    // The thread owns the bytes, since send returns before they are written.
    sender_ = std::thread([this, b = std::move(bytes)] { asio::write(peer, asio::buffer(b)); });
  }
  void end_input() {
    // Waits until all queued input is written; shutting down sooner could cut it off. Only the
    // sending direction closes, so the peer can still receive a reply.
    if (sender_.joinable()) sender_.join();
    peer.shutdown(tcp::socket::shutdown_send);
  }
  // Collects everything the engine side writes until it ends its output.
  void start_collecting() {
    collector_ = std::thread([this] {
      boost::system::error_code ec;
      std::array<std::uint8_t, 65536> buf;
      for (;;) {
        const std::size_t n = peer.read_some(asio::buffer(buf), ec);
        // A normal end of stream also arrives as an error code, so this is the usual way out of
        // the loop.
        if (ec) break;
        collected_.insert(collected_.end(), buf.begin(), buf.begin() + n);
      }
    });
  }
  Bytes collected() {
    // The shutdown gives the collector its end of stream; without it the join would wait forever.
    // After the join no other thread touches collected_, so it needs no lock. The engine side can
    // write nothing more after this call.
    engine.shutdown(tcp::socket::shutdown_send);
    collector_.join();
    return collected_;
  }

  // Drives one coroutine to its end on the calling thread and returns its result. The references
  // captured below stay valid because ctx.run() returns only once the coroutine has no work left.
  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
    // A context that has run out of work stays stopped, so without the restart a second run on the
    // same pair would return at once with no result.
    ctx.restart();
    ctx.run();
    return std::move(*out);
  }

  // Declared before the sockets so that it is built before them and destroyed after them.
  asio::io_context ctx;
  tcp::socket engine;
  tcp::socket peer;

 private:
  std::thread sender_;
  std::thread collector_;
  Bytes collected_;
};

// The announced length is separate from the payload, so that tests can build cut or oversize
// records. It is written big-endian in two bytes: 0x4801 becomes 0x48, 0x01.
Bytes tls_record(std::uint8_t type, const Bytes& payload, std::size_t announced) {
  const std::array<std::uint8_t, 5> header = {type, 0x03, 0x01, static_cast<std::uint8_t>(announced >> 8),
                                              static_cast<std::uint8_t>(announced)};
  return testref::concat({header, payload});
}
Bytes tls_record(std::uint8_t type, const Bytes& payload) {
  return tls_record(type, payload, payload.size());
}

// A ClientHello payload: type 1, length, version, random, session id, and
// some cipher-suite bytes.
Bytes client_hello(const Bytes& random, const Bytes& session_id, std::size_t extra = 100) {
  // The three length bytes stay zero. The random follows at offset 6, the id length at 38 and the
  // id at 39, so a 32-byte id ends at offset 71.
  Bytes p = {0x01, 0x00, 0x00, 0x00, 0x03, 0x03};
  p.insert(p.end(), random.begin(), random.end());
  p.push_back(static_cast<std::uint8_t>(session_id.size()));
  p.insert(p.end(), session_id.begin(), session_id.end());
  for (std::size_t i = 0; i < extra; ++i) p.push_back(static_cast<std::uint8_t>(i));
  return p;
}

std::string text_of(const rt::IoError& e) { return e.to_string(); }

// ---- the reply -----------------------------------------------------------------

TEST(ServerHello, FixedLayout) {
  const Bytes fixed_head = testref::from_hex("160303007a0200007603 03");
  const Bytes fixed_middle = testref::from_hex("130100002e002b0002030400330024001d0020");
  const Bytes fixed_tail = testref::from_hex("140303000101170303 0035");
  SessionId id{};
  // Distinct bytes, 0xA0 to 0xBF, so that a shifted or reordered id would show.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  ServerHello previous{};
  for (int i = 0; i < 20; ++i) {
    const ServerHello r = build_server_hello(id);
    // The first record takes 5 + 0x7a = 127 bytes, the next 5 + 1 = 6, and the last 5 + 0x35 = 58,
    // which makes 191.
    ASSERT_EQ(r.size(), 191u);
    EXPECT_EQ(hex(std::span(r).subspan(0, 11)), hex(fixed_head));
    EXPECT_EQ(r[43], 0x20);
    EXPECT_EQ(hex(std::span(r).subspan(44, 32)), hex(id));
    EXPECT_EQ(hex(std::span(r).subspan(76, 19)), hex(fixed_middle));
    EXPECT_EQ(hex(std::span(r).subspan(127, 11)), hex(fixed_tail));
    // The random fields are drawn anew each time.
    EXPECT_NE(hex(std::span(r).subspan(11, 32)), hex(std::span(previous).subspan(11, 32)));
    EXPECT_NE(hex(std::span(r).subspan(95, 32)), hex(std::span(previous).subspan(95, 32)));
    EXPECT_NE(hex(std::span(r).subspan(138, 53)), hex(std::span(previous).subspan(138, 53)));
    previous = r;
  }
}

TEST(ServerHello, DigestMatchesPythonHmac) {
  std::mt19937_64 rng(21);
  // The second, empty secret checks that the digest is also right with a zero-length HMAC key.
  const Bytes secrets[] = {testref::from_hex("00112233445566778899aabbccddeeff"), Bytes{}};
  for (const auto& secret : secrets) {
    const Bytes random = testref::random_bytes(rng, 32);
    const Bytes session = testref::random_bytes(rng, 32);
    const ServerHello reply = faketls_server_reply(client_hello(random, session), secret);
    Bytes zeroed(reply.begin(), reply.end());
    // The digest is stored in the random field it covers, bytes 11 to 42, so it is computed with
    // that field zeroed. The message is the client's random followed by the zeroed reply.
    std::fill(zeroed.begin() + 11, zeroed.begin() + 43, 0);
    const Bytes expected = testref::python_hmac_sha256(secret, testref::concat({random, zeroed}));
    EXPECT_EQ(hex(std::span(reply).subspan(11, 32)), hex(expected));
    EXPECT_EQ(hex(std::span(reply).subspan(44, 32)), hex(session));
  }
}

TEST(ClientHelloFields, SessionIdOnlyWhenPresentAndLongEnough) {
  const Bytes random(32, 0x11);
  const Bytes id(32, 0x22);
  const Bytes full = client_hello(random, id);
  // An id counts only when its length byte is 32 and all its bytes are there: 6 + 32 + 1 + 32 =
  // 71. At 70 bytes the last id byte is missing; the 16-byte id fails although its payload has 155
  // bytes.
  struct Case {
    const char* name;
    Bytes payload;
    bool has_id;
  } cases[] = {
      {"with a 32-byte id", client_hello(random, id), true},
      {"id length 0", client_hello(random, {}, 100), false},
      {"id length 16", client_hello(random, Bytes(16, 0x22), 100), false},
      {"70 bytes", Bytes(full.begin(), full.begin() + 70), false},
      {"71 bytes", Bytes(full.begin(), full.begin() + 71), true},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    const auto f = read_client_hello_fields(c.payload);
    EXPECT_EQ(f.session_id.has_value(), c.has_id) << c.name;
    if (f.session_id) {
      EXPECT_EQ(hex(*f.session_id), hex(id)) << c.name;
    }
  }
  EXPECT_EQ(hex(read_client_hello_fields(client_hello(random, id)).random), hex(random));
  // A short payload reads its missing random bytes as zero.
  const Bytes short_payload = {1, 0, 0, 0, 3, 3, 0xAB, 0xCD};
  Bytes expected(32, 0);
  expected[0] = 0xAB;
  expected[1] = 0xCD;
  EXPECT_EQ(hex(read_client_hello_fields(short_payload).random), hex(expected));
}

// ---- the handshake over a socket ---------------------------------------------------

TEST(FaketlsHandshake, RepliesWithTheClientsSessionIdAndDigest) {
  std::mt19937_64 rng(22);
  const Bytes secret = testref::from_hex("ffeeddccbbaa99887766554433221100");
  const Bytes random = testref::random_bytes(rng, 32);
  const Bytes session = testref::random_bytes(rng, 32);
  const Bytes record = tls_record(22, client_hello(random, session));
  SocketPair s;
  s.start_collecting();
  // The five header bytes are passed in as the prefix, as if already read, so only the record's
  // body goes over the socket.
  s.send(Bytes(record.begin() + 5, record.end()));
  const auto prefix = Bytes(record.begin(), record.begin() + 5);
  auto result = s.run(faketls_server_handshake(s.engine, prefix, secret));
  ASSERT_TRUE(result.ok()) << text_of(result.error());
  const Bytes reply = s.collected();
  ASSERT_EQ(reply.size(), 191u);
  EXPECT_EQ(hex(std::span(reply).subspan(44, 32)), hex(session));
  Bytes zeroed = reply;
  std::fill(zeroed.begin() + 11, zeroed.begin() + 43, 0);
  EXPECT_EQ(hex(std::span(reply).subspan(11, 32)),
            hex(testref::python_hmac_sha256(secret, testref::concat({random, zeroed}))));
}

TEST(FaketlsHandshake, EmptyRecordStillGetsAReply) {
  SocketPair s;
  s.start_collecting();
  // The announced length is 0 and the peer neither sends nor closes, so a handshake that tried to
  // read a body would hang here.
  const Bytes prefix = {0x16, 0x03, 0x01, 0x00, 0x00};
  auto result = s.run(faketls_server_handshake(s.engine, prefix, {}));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(s.collected().size(), 191u);
}

TEST(FaketlsHandshake, Failures) {
  {
    SocketPair s;
    // One byte short of a record header. The peer stays silent, so the error has to come without
    // waiting for socket input.
    const Bytes prefix = {0x16, 0x03, 0x01, 0x00};
    auto result = s.run(faketls_server_handshake(s.engine, prefix, {}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, rt::IoErrorKind::UnexpectedEof);
    EXPECT_EQ(text_of(result.error()), "Invalid TLS header prefix");
  }
  for (std::size_t sent : {0u, 50u}) {
    SocketPair s;
    s.start_collecting();
    // Announces 0x80 = 128 body bytes, more than either 0 or 50, so the input ends inside the
    // record.
    const Bytes prefix = {0x16, 0x03, 0x01, 0x00, 0x80};
    s.send(Bytes(sent, 0x01));
    s.end_input();
    auto result = s.run(faketls_server_handshake(s.engine, prefix, {}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, rt::IoErrorKind::UnexpectedEof);
    EXPECT_EQ(text_of(result.error()), "early eof");
    EXPECT_TRUE(s.collected().empty()) << "no reply to a cut ClientHello";
  }
}

// ---- reading records ------------------------------------------------------------

TEST(ReadFaketlsRecord, SkipsNonDataAndEmptyRecords) {
  SocketPair s;
  const Bytes data = {1, 2, 3, 4, 5};
  // The first read passes over types 22 and 20, an empty data record and type 99 to reach `data`.
  // The second returns the 0x4800-byte record whole. The third skips another empty record and
  // stops at the alert, type 21, so the final {8} is not delivered.
  s.send(testref::concat({tls_record(22, Bytes(40, 9)), tls_record(20, {1}), tls_record(23, {}),
                          tls_record(99, Bytes(3, 3)), tls_record(23, data), tls_record(23, Bytes(0x4800, 7)),
                          tls_record(23, {}), tls_record(21, {2, 0}), tls_record(23, {8})}));
  std::vector<std::uint8_t> buffer(kMaxTlsReadPayload);
  auto first = s.run(read_faketls_record(s.engine, buffer));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(Bytes(first->begin(), first->end()), data);
  auto largest = s.run(read_faketls_record(s.engine, buffer));
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->size(), 0x4800u);
  auto alert = s.run(read_faketls_record(s.engine, buffer));
  ASSERT_TRUE(alert.ok());
  // An empty result means the end of input, which is why empty data records must be skipped and
  // not returned.
  EXPECT_TRUE(alert->empty()) << "an alert ends the input";
}

// A close on a record boundary is a normal end, reported as an empty success; a close after even
// one header byte is an error, as the failure cases below show.
TEST(ReadFaketlsRecord, CleanEndBetweenRecords) {
  SocketPair s;
  s.send(tls_record(23, {1, 2}));
  s.end_input();
  std::vector<std::uint8_t> buffer(kMaxTlsReadPayload);
  auto first = s.run(read_faketls_record(s.engine, buffer));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), 2u);
  auto end = s.run(read_faketls_record(s.engine, buffer));
  ASSERT_TRUE(end.ok());
  EXPECT_TRUE(end->empty());
}

// The size limit is 0x4800 = 18432, so 0x4801 is the first length refused, and it holds for
// skipped record types too.
TEST(ReadFaketlsRecord, Failures) {
  struct Case {
    const char* name;
    Bytes input;
    rt::IoErrorKind kind;
    std::string text;
  } cases[] = {
      {"oversize", tls_record(23, {}, 0x4801), rt::IoErrorKind::InvalidData, "TLS record too large: 18433"},
      {"oversize after skipped record", testref::concat({tls_record(22, {1}), tls_record(22, {}, 0xFFFF)}),
       rt::IoErrorKind::InvalidData, "TLS record too large: 65535"},
      {"end inside the header", {23, 3, 3}, rt::IoErrorKind::UnexpectedEof, "early eof"},
      {"end after one header byte", {23}, rt::IoErrorKind::UnexpectedEof, "early eof"},
      {"end inside the payload", tls_record(23, Bytes(10, 1), 20), rt::IoErrorKind::UnexpectedEof,
       "early eof"},
      {"end inside a skipped record", tls_record(22, Bytes(10, 1), 20), rt::IoErrorKind::UnexpectedEof,
       "early eof"},
  };
  for (const auto& c : cases) {
    SocketPair s;
    s.send(c.input);
    // Ending the input turns a wait for missing bytes into an early eof. The oversize cases send
    // no payload for the refused record, so their InvalidData shows that the length is checked
    // before the payload is read.
    s.end_input();
    std::vector<std::uint8_t> buffer(kMaxTlsReadPayload);
    auto result = s.run(read_faketls_record(s.engine, buffer));
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    EXPECT_EQ(text_of(result.error()), c.text) << c.name;
  }
}

// ---- writing records ------------------------------------------------------------

std::vector<std::size_t> record_lengths(const Bytes& stream, Bytes& payload) {
  // Walks the stream header by header and appends each body to `payload`, which is not cleared
  // first, so callers pass an empty vector.
  std::vector<std::size_t> lengths;
  for (std::size_t at = 0; at < stream.size();) {
    EXPECT_EQ(stream[at], 0x17);
    EXPECT_EQ(stream[at + 1], 0x03);
    EXPECT_EQ(stream[at + 2], 0x03);
    // Big-endian length; the shift binds tighter than the OR, so 0x40, 0x00 gives 16384.
    const std::size_t len = std::size_t{stream[at + 3]} << 8 | stream[at + 4];
    lengths.push_back(len);
    payload.insert(payload.end(), stream.begin() + at + 5, stream.begin() + at + 5 + len);
    at += 5 + len;
  }
  return lengths;
}

// Full records come first and the remainder last: 40000 = 2 * 16384 + 7232. An exact multiple gets
// no empty record after it, and empty input writes nothing.
TEST(WriteFaketlsRecords, CutsIntoRecordsOfAtMost16384) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> lengths;
  } cases[] = {
      {40000, {16384, 16384, 7232}},
      {1, {1}},
      {16384, {16384}},
      {16385, {16384, 1}},
      {0, {}},
      {9 * 16384 + 5, {16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 5}},
  };
  std::mt19937_64 rng(23);
  for (const auto& c : cases) {
    SocketPair s;
    s.start_collecting();
    const Bytes data = testref::random_bytes(rng, c.size);
    auto result = s.run(write_faketls_records(s.engine, data));
    ASSERT_TRUE(result.ok()) << c.size;
    Bytes payload;
    // This call also fills `payload`, so it has to come before the comparison below.
    EXPECT_EQ(record_lengths(s.collected(), payload), c.lengths) << c.size;
    EXPECT_EQ(payload, data);
  }
}

TEST(WriteFaketlsRecords, WrittenRecordsReadBack) {
  std::mt19937_64 rng(24);
  const Bytes data = testref::random_bytes(rng, 100000);
  // Write from the engine side of one pair, read back on the engine side of another.
  SocketPair s;
  s.start_collecting();
  ASSERT_TRUE(s.run(write_faketls_records(s.engine, data)).ok());
  // Collecting shuts down the engine side's output, and the reader under test needs the bytes to
  // arrive from a peer, hence the second pair.
  const Bytes wire = s.collected();
  SocketPair back;
  back.send(wire);
  back.end_input();
  std::vector<std::uint8_t> buffer(kMaxTlsReadPayload);
  Bytes got;
  for (;;) {
    auto record = back.run(read_faketls_record(back.engine, buffer));
    ASSERT_TRUE(record.ok());
    // 100000 bytes make six full records and one of 1696; the empty result after them marks the
    // end.
    if (record->empty()) break;
    got.insert(got.end(), record->begin(), record->end());
  }
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace zelpor::mtproto
