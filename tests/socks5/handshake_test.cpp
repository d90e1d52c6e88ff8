/*
 * Drives the server side of the SOCKS5 handshake with fixed byte strings and compares its replies,
 * parsed request and log lines with expected ones. Each socket test passes its whole client input
 * to `run`, which plays it over loopback and returns the result with the bytes sent back. The
 * credentials are shared state outside the fixture, so a test sets them before calling `run`, and
 * they are cleared around each test. The last two tests call the text and comparison helpers
 * directly, without a socket.
 */
#include "socks5/handshake.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "core/state.h"
#include "runtime/runtime.h"
#include "support/fresh_engine.h"

namespace zelpor::socks5 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

// A client on a plain blocking socket against the handshake running on the
// runtime; the client writes its bytes and reads back everything the
// server writes until it closes.
class Socks5Handshake : public test::FreshEngine {
 protected:
  void SetUp() override {
    FreshEngine::SetUp();
    core::socks5_credentials().set({});
  }
  // Credentials left set would make a later test in this process demand a login.
  void TearDown() override { core::socks5_credentials().set({}); }

  struct Outcome {
    std::optional<HandshakeResult> result;
    Bytes replies;
  };

  // One thread can connect and then accept because the kernel completes the connection from the
  // listen backlog. The input is small enough for the socket buffers, so it is written in full
  // before the handshake starts. The half close turns a truncated input into an end of stream
  // instead of a wait for more bytes.
  Outcome run(const Bytes& client_bytes) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server(runtime_.executor());
    acceptor.accept(server);
    asio::write(client, asio::buffer(client_bytes));
    client.shutdown(tcp::socket::shutdown_send);
    rt::CancellationToken token;
    Outcome out;
    out.result = runtime_.block_on([&]() -> rt::Task<std::optional<HandshakeResult>> {
      auto r = co_await run_socks5_handshake(server, token);
      // `server` stays in scope during the read loop below, so without this close the client would
      // never see the stream end.
      server.close();
      co_return r;
    }());
    boost::system::error_code ec;
    Bytes buf(256);
    for (;;) {
      size_t n = client.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.replies.insert(out.replies.end(), buf.begin(), buf.begin() + n);
    }
    return out;
  }

  rt::Runtime runtime_{rt::RuntimeOptions{2}};
};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// CONNECT to an IPv4 address; the port is big-endian, 0x01 * 256 + 0xbb = 443.
const Bytes kConnectIpv4 = {5, 1, 0, 1, 149, 154, 167, 51, 0x01, 0xbb};
// Expected bytes come from the code under test's own encoder, so the table checks which reply is
// chosen, not its layout.
Bytes reply_bytes(Rep rep) {
  auto r = socks5_reply(rep);
  return Bytes(r.begin(), r.end());
}

// The only reply is the method choice: on success the handshake leaves the CONNECT request itself
// unanswered.
TEST_F(Socks5Handshake, NoAuthConnect) {
  auto out = run(cat({{5, 1, 0}, kConnectIpv4}));
  EXPECT_EQ(out.replies, (Bytes{5, 0}));
  ASSERT_TRUE(out.result);
  EXPECT_FALSE(out.result->auth_required);
  EXPECT_EQ(out.result->request.command, kCmdConnect);
  EXPECT_EQ(out.result->request.target(), "149.154.167.51:443");
}

// An empty expectation means the connection closes without a byte. The last row sends login
// version 5, accepted here while no credentials are set but refused in CredentialsConfigured.
TEST_F(Socks5Handshake, RefusalsAndReplies) {
  struct Case {
    const char* name;
    Bytes in;
    Bytes replies;
  } cases[] = {
      {"CMD 2 (BIND)", {5, 1, 0, 5, 2, 0, 1}, cat({{5, 0}, reply_bytes(Rep::CommandNotSupported)})},
      {"ATYP 5", {5, 1, 0, 5, 1, 0, 5}, cat({{5, 0}, reply_bytes(Rep::AddressTypeNotSupported)})},
      {"no acceptable method", {5, 1, 1}, {5, 0xFF}},
      {"bad greeting version", {4, 1, 0}, {}},
      {"zero methods", {5, 0}, {}},
      {"bad request version", {5, 1, 0, 4, 1, 0, 1}, {5, 0}},
      {"only user/pass offered, open path accepts version 5",
       {5, 1, 2, 5, 1, 'u', 1, 'p', 5, 1, 0, 1, 1, 2, 3, 4, 0, 80},
       {5, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    auto out = run(c.in);
    EXPECT_EQ(out.replies, c.replies) << c.name;
  }
}

TEST_F(Socks5Handshake, OpenPathDoesNotCountAsAuthenticated) {
  auto out = run({5, 1, 2, 1, 1, 'u', 1, 'p', 5, 1, 0, 3, 4, 'h', 'o', 's', 't', 0, 80});
  ASSERT_TRUE(out.result);
  EXPECT_FALSE(out.result->auth_required);
  EXPECT_EQ(out.result->request.target(), "host:80");
}

TEST_F(Socks5Handshake, CredentialsConfigured) {
  core::socks5_credentials().set({"alice", "secret"});
  testing::internal::CaptureStderr();
  auto no_auth = run({5, 1, 0});
  EXPECT_EQ(no_auth.replies, (Bytes{5, 0xFF}));
  auto both =
      run(cat({{5, 2, 0, 2, 1, 5, 'a', 'l', 'i', 'c', 'e', 6, 's', 'e', 'c', 'r', 'e', 't'}, kConnectIpv4}));
  EXPECT_EQ(both.replies, (Bytes{5, 2, 1, 0}));
  ASSERT_TRUE(both.result);
  EXPECT_TRUE(both.result->auth_required);
  auto wrong = run({5, 1, 2, 1, 5, 'a', 'l', 'i', 'c', 'e', 2, 'n', 'o'});
  EXPECT_EQ(wrong.replies, (Bytes{5, 2, 1, 0xFF}));
  // The name and password are right here, so only the login version, 5 instead of 1, can cause the
  // refusal.
  auto bad_version = run({5, 1, 2, 5, 5, 'a', 'l', 'i', 'c', 'e', 6, 's', 'e', 'c', 'r', 'e', 't'});
  EXPECT_EQ(bad_version.replies, (Bytes{5, 2, 1, 0xFF}));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN] SOCKS5 client did not offer Username/Password auth (methods: [0])\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARN] SOCKS5 auth rejected: credentials mismatch (expected user='alice' "
                     "len=5, got user='alice' len=5; expected pass len=6, got pass len=2)\n"),
            std::string::npos)
      << log;
  // The mismatch line gives password lengths only; the configured password must not reach the log.
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST_F(Socks5Handshake, EmptyUserWithPasswordStillRequiresAuth) {
  core::socks5_credentials().set({"", "pw"});
  auto ok = run({5, 1, 2, 1, 0, 2, 'p', 'w', 5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
  EXPECT_EQ(ok.replies, (Bytes{5, 2, 1, 0}));
  ASSERT_TRUE(ok.result);
  EXPECT_TRUE(ok.result->auth_required);
  // The capture only keeps the refusal's log output out of the test's own; its text is dropped.
  testing::internal::CaptureStderr();
  auto named = run({5, 1, 2, 1, 1, 'x', 2, 'p', 'w'});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(named.replies, (Bytes{5, 2, 1, 0xFF}));
}

// A raw newline would let a client split the log line. The length counts received bytes, so the
// escaped newline still counts as one of three.
TEST_F(Socks5Handshake, ControlCharactersInUserNameAreEscapedInTheLog) {
  core::socks5_credentials().set({"a", "b"});
  testing::internal::CaptureStderr();
  run({5, 1, 2, 1, 3, 'x', '\n', 'y', 1, 'b'});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("got user='x\\x0ay' len=3"), std::string::npos) << log;
}

TEST(Socks5Text, HostAndTargetTexts) {
  const uint8_t v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(socks5_target_text(socks5_host_text(kAtypIpv6, v6), 443), "[::1]:443");
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  EXPECT_EQ(socks5_host_text(kAtypIpv6, mapped), "::ffff:10.1.2.3");
  EXPECT_EQ(socks5_target_text("[::1]", 80), "[::1]:80");
  const uint8_t bad[3] = {'a', 0xff, 'b'};
  // The invalid byte 0xff becomes U+FFFD, three bytes in UTF-8. The expected literal is split
  // because a `b` directly after `\xBD` would be read as another hex digit.
  EXPECT_EQ(socks5_host_text(kAtypDomain, bad),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(format_methods(std::vector<uint8_t>{0, 1}), "[0, 1]");
}

TEST(Socks5Text, CredentialsMatch) {
  auto b = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  EXPECT_TRUE(socks5_credentials_match(b("u"), "u", b("p"), "p"));
  EXPECT_FALSE(socks5_credentials_match(b("u"), "u", b("p"), "q"));
  EXPECT_FALSE(socks5_credentials_match(b("v"), "u", b("p"), "p"));
  EXPECT_TRUE(socks5_credentials_match(b(""), "", b("p"), "p"));
}

}  // namespace
}  // namespace zelpor::socks5
