/*
 * Plays the answering side of the tunnel: it checks initiations, derives session keys, opens and
 * seals transport data, and hands out cookies when set to act loaded. Responder::receive tries a
 * datagram as transport, then as an initiation, and otherwise files it as preamble; a completed
 * handshake replaces the session used for transport. UdpResponder's thread feeds it from a
 * loopback socket and passes the answers through held_, which only that thread touches. The mutex
 * guards the message logic and the initiator's address, which callers on other threads share.
 */
#include "awg/responder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "awg/ip_udp.h"

namespace zelpor::awg::peer {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";
// Type 4, sender index 4, ephemeral key 32, sealed static key 48, sealed timestamp 28, MAC1 16 and
// MAC2 16 make 148; the offsets 8, 40, 88, 116 and 132 used below follow from this.
constexpr std::size_t kInitiationLen = 148;
constexpr std::size_t kTransportHeader = 16;
constexpr std::size_t kTagLen = 16;

uint32_t le32(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift, so a high top byte cannot reach a sign bit.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t le64(const uint8_t* p) { return le32(p) | uint64_t{le32(p + 4)} << 32; }
void put_le32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_le64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void append(Bytes& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  random_fill(out);
  return out;
}
template <std::size_t N>
std::array<uint8_t, N> array_of(std::span<const uint8_t> bytes) {
  // The span must hold at least N bytes; copy_n does not check.
  std::array<uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}
bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The IP packet at the front of a decrypted payload: an IPv4 packet by its
// total length, anything else whole.
Bytes trimmed(const Bytes& plaintext) {
  // Padding behind the packet is dropped here: with 00 1D in bytes 2 and 3, a 32-byte plaintext is
  // cut to 29. A total larger than the plaintext leaves it whole.
  if (plaintext.size() >= 20 && (plaintext[0] >> 4) == 4) {
    const std::size_t total = std::size_t{plaintext[2]} << 8 | plaintext[3];
    if (total <= plaintext.size()) return Bytes(plaintext.begin(), plaintext.begin() + total);
  }
  return plaintext;
}

}  // namespace

Responder::Responder(ResponderSettings settings) : settings_(std::move(settings)), next_index_(0x52000001) {
  public_key_ = x25519_base(settings_.private_key);
  // Drawn once per responder, so the same source keeps getting the same cookie for this object's
  // lifetime.
  random_fill(cookie_secret_);
}

std::vector<Bytes> Responder::receive(std::span<const uint8_t> datagram, std::span<const uint8_t> source) {
  // An engaged but empty result means the datagram was transport and needs no answer; only nullopt
  // lets it be tried as an initiation.
  if (auto answered = receive_transport(datagram)) return *answered;
  const std::size_t prefix = settings_.initiation_prefix;
  if (datagram.size() >= prefix + kInitiationLen) {
    const auto m = datagram.subspan(prefix, kInitiationLen);
    // MAC1 covers the first 116 bytes under a key made from our public key, which tells an
    // initiation from junk of the same size. Bytes beyond the 148 are tolerated but not passed on.
    if (same(mac(hash(as_bytes(kLabelMac1), public_key_), m.first(116)), m.subspan(116, 16))) {
      journal_.initiations.emplace_back(datagram.begin(), datagram.end());
      return receive_initiation(m, source);
    }
  }
  journal_.preamble.emplace_back(datagram.begin(), datagram.end());
  return {};
}

std::optional<std::vector<Bytes>> Responder::receive_transport(std::span<const uint8_t> d) {
  if (!session_ || d.size() < kTransportHeader + kTagLen || le32(d.data()) != settings_.h4 ||
      le32(d.data() + 4) != session_->local_index) {
    return std::nullopt;
  }
  const uint64_t counter = le64(d.data() + 8);
  // The counter is claimed before opening and given back if opening fails, so a corrupt datagram
  // does not block the genuine one with the same counter.
  if (!session_->received.insert(counter).second) {
    journal_.refusals.push_back("transport counter replayed");
    return std::vector<Bytes>{};
  }
  auto plaintext = aead_open(session_->recv_key, counter, d.subspan(kTransportHeader), {});
  if (!plaintext) {
    session_->received.erase(counter);
    journal_.refusals.push_back("transport datagram does not open");
    return std::vector<Bytes>{};
  }
  // A 32-byte datagram holds only header and tag; it opens to an empty packet, which is journaled
  // too.
  journal_.transport.emplace_back(d.begin(), d.end());
  Bytes packet = trimmed(*plaintext);
  journal_.packets.push_back(packet);
  std::vector<Bytes> out;
  if (settings_.echo_udp) {
    if (auto udp = test::parse_ipv4_udp(packet)) {
      std::swap(udp->source, udp->destination);
      std::swap(udp->source_port, udp->destination_port);
      if (auto sealed = seal(test::build_ipv4_udp(*udp))) out.push_back(std::move(*sealed));
    }
  }
  return out;
}

std::vector<Bytes> Responder::receive_initiation(std::span<const uint8_t> m,
                                                 std::span<const uint8_t> source) {
  // MAC2 covers everything before it, MAC1 included, under the cookie for this source. Without a
  // match only the cookie reply goes out: the session and last timestamp stay untouched, though
  // receive has already journaled the initiation.
  if (settings_.under_load && !same(mac(cookie_for(source), m.first(132)), m.subspan(132, 16))) {
    ++journal_.cookie_replies;
    return {cookie_reply(m, source)};
  }
  Bytes header;
  if (settings_.reserved) {
    // Only the low byte of h1 is used here: h1 = 1 with reserved bytes 7, 8, 9 expects 01 07 08
    // 09.
    header = {static_cast<uint8_t>(settings_.h1), (*settings_.reserved)[0], (*settings_.reserved)[1],
              (*settings_.reserved)[2]};
  } else {
    put_le32(header, settings_.h1);
  }
  if (!same(header, m.first(4))) {
    journal_.refusals.push_back("initiation header mismatch");
    return {};
  }

  // c is the chaining key and h the running transcript hash. Both sides must mix in the same bytes
  // in the same order, or the next sealed field does not open.
  Bytes32 c = hash(as_bytes(kConstruction));
  Bytes32 h = hash(hash(c, as_bytes(kIdentifier)), public_key_);
  const auto ei = array_of<32>(m.subspan(8, 32));
  h = hash(h, ei);
  c = kdf(c, ei, 1)[0];
  // The first output carries the chain on, the second is a key for one message, which is why
  // counter 0 can be used each time.
  auto ck = kdf(c, x25519(settings_.private_key, ei), 2);
  c = ck[0];
  const auto encrypted_static = m.subspan(40, 48);
  const auto initiator_static = aead_open(ck[1], 0, encrypted_static, h);
  if (!initiator_static || initiator_static->size() != 32 ||
      !same(*initiator_static, settings_.initiator_public_key)) {
    journal_.refusals.push_back("initiation from an unknown initiator");
    return {};
  }
  // The ciphertext enters the transcript only now, because h as it stood before was the associated
  // data for opening it.
  h = hash(h, encrypted_static);
  const Bytes32 si = settings_.initiator_public_key;
  ck = kdf(c, x25519(settings_.private_key, si), 2);
  c = ck[0];
  const auto encrypted_timestamp = m.subspan(88, 28);
  const auto timestamp = aead_open(ck[1], 0, encrypted_timestamp, h);
  if (!timestamp || timestamp->size() != 12) {
    journal_.refusals.push_back("initiation timestamp does not open");
    return {};
  }
  // Byte order equals time order for this big-endian timestamp. The comparison is strict, so a
  // repeated initiation is refused, and the stored value moves only after the new one has
  // authenticated.
  if (!std::lexicographical_compare(last_timestamp_.begin(), last_timestamp_.end(), timestamp->begin(),
                                    timestamp->end())) {
    journal_.refusals.push_back("initiation timestamp not newer than the last");
    return {};
  }
  std::copy(timestamp->begin(), timestamp->end(), last_timestamp_.begin());
  h = hash(h, encrypted_timestamp);

  const Bytes32 er = random_private_key();
  const Bytes32 er_public = x25519_base(er);
  h = hash(h, er_public);
  c = kdf(c, er_public, 1)[0];
  // The new ephemeral key is combined with the initiator's ephemeral and then its static key;
  // swapping the two would change every later key.
  c = kdf(c, x25519(er, ei), 1)[0];
  c = kdf(c, x25519(er, si), 1)[0];
  // The three outputs are the next chaining key, a value for the transcript and the key sealing
  // the empty field. Without a preshared key the step still runs, on 32 zero bytes.
  const auto ctk = kdf(c, settings_.preshared_key.value_or(Bytes32{}), 3);
  c = ctk[0];
  h = hash(h, ctk[1]);
  const Bytes encrypted_nothing = aead_seal(ctk[2], 0, {}, h);

  Session session;
  session.local_index = next_index_++;
  session.peer_index = le32(m.data() + 4);
  // The initiator sends with the first key, so it is the receiving key on this side.
  const auto keys = kdf(c, {}, 2);
  session.recv_key = keys[0];
  session.send_key = keys[1];

  Bytes message;
  put_le32(message, settings_.h2);
  put_le32(message, session.local_index);
  put_le32(message, session.peer_index);
  append(message, er_public);
  append(message, encrypted_nothing);
  // Keyed by the initiator's public key, over the 60 bytes built so far; both MACs bring the
  // message to 92. The random prefix is added afterwards and is not covered.
  const Bytes16 mac1 = mac(hash(as_bytes(kLabelMac1), si), message);
  append(message, mac1);
  message.resize(message.size() + 16);  // MAC2
  Bytes out = random_bytes(settings_.response_prefix);
  append(out, message);
  // random_below(33) gives 0 to 32, hence 16 to 48 bytes.
  if (settings_.random_trailers) append(out, random_bytes(16 + random_below(33)));
  // Replaces any earlier session with its keys, counters and replay set, so datagrams for the old
  // index no longer match.
  session_ = std::move(session);
  ++journal_.responses;
  return {out};
}

Bytes Responder::cookie_reply(std::span<const uint8_t> m, std::span<const uint8_t> source) {
  std::array<uint8_t, 24> nonce{};
  random_fill(nonce);
  const Bytes16 cookie = cookie_for(source);
  // The initiation's MAC1 is the associated data, which ties the reply to that one message. The
  // sealed cookie is 32 bytes, making the reply 4 + 4 + 24 + 32 = 64.
  const Bytes sealed =
      xaead_seal(hash(as_bytes(kLabelCookie), public_key_), nonce, cookie, m.subspan(116, 16));
  Bytes out(8 + nonce.size() + sealed.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(settings_.h3 >> (8 * i));
  std::copy_n(m.begin() + 4, 4, out.begin() + 4);
  std::copy(nonce.begin(), nonce.end(), out.begin() + 8);
  std::copy(sealed.begin(), sealed.end(), out.begin() + 8 + nonce.size());
  return out;
}

// Recomputed from the source on demand, so no cookie has to be stored per peer.
Bytes16 Responder::cookie_for(std::span<const uint8_t> source) const { return mac(cookie_secret_, source); }

std::optional<Bytes> Responder::seal(std::span<const uint8_t> packet) {
  if (!session_) return std::nullopt;
  // Taken and advanced in one step, so no counter repeats under a session's key; the first
  // datagram carries 0.
  const uint64_t counter = session_->send_counter++;
  Bytes out;
  put_le32(out, settings_.h4);
  put_le32(out, session_->peer_index);
  put_le64(out, counter);
  append(out, aead_seal(session_->send_key, counter, packet, {}));
  return out;
}

UdpResponder::UdpResponder(ResponderSettings settings) : responder_(std::move(settings)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, which lets the system choose one; getsockname then reads it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop uses the socket at once.
  thread_ = std::thread([this] { run(); });
}

UdpResponder::~UdpResponder() {
  // The loop sees the flag between polls, so the join may wait out one poll. The socket is closed
  // only after the thread has stopped using it.
  stopping_ = true;
  thread_.join();
  ::close(fd_);
}

std::string UdpResponder::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

Journal UdpResponder::journal() const {
  std::lock_guard lock(mutex_);
  return responder_.journal();
}

// The predicate runs with the mutex held, so it must not call journal or send on this object,
// which would lock it again.
bool UdpResponder::wait_for(const std::function<bool(const Journal&)>& done,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(responder_.journal()); });
}

bool UdpResponder::send(std::span<const uint8_t> packet) {
  std::lock_guard lock(mutex_);
  auto sealed = responder_.seal(packet);
  if (!sealed || !initiator_) return false;
  return ::sendto(fd_, sealed->data(), sealed->size(), 0, reinterpret_cast<const sockaddr*>(&*initiator_),
                  sizeof *initiator_) == static_cast<ssize_t>(sealed->size());
}

// Needs no session, only a datagram received earlier to know where to send.
bool UdpResponder::send_raw(std::span<const uint8_t> datagram) {
  std::lock_guard lock(mutex_);
  if (!initiator_) return false;
  return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&*initiator_),
                  sizeof *initiator_) == static_cast<ssize_t>(datagram.size());
}

void UdpResponder::hold_answers(const std::vector<Bytes>& answers, bool handshake, const sockaddr_in& to) {
  const ResponderSettings& settings = responder_.settings();
  // The current initiation is already in the journal. With a threshold of 3, the answers to the
  // first two wait and the third releases them.
  const bool held_back =
      handshake && responder_.journal().initiations.size() < settings.answers_held_until_initiation;
  const std::size_t seen = responder_.journal().initiations.size();
  const int later = seen > 0 ? static_cast<int>(seen - 1) : 0;
  // With a delay of 100 ms and a step of 50 ms, the third initiation's answers wait 100 + 50 * 2 =
  // 200 ms. Transport answers get no delay.
  const auto delay =
      handshake ? settings.answer_delay + settings.answer_delay_step * later : std::chrono::milliseconds(0);
  for (const Bytes& answer : answers) {
    if (held_back) {
      held_.hold_until_released(answer, to);
    } else {
      held_.hold(delay, answer, to);
    }
  }
  if (handshake && !held_back) held_.release();
}

void UdpResponder::run() {
  std::vector<uint8_t> buffer(65536);
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    // The value from send_due is the poll timeout, so the loop also wakes to send held answers
    // when nothing arrives.
    const int ready = ::poll(&p, 1, held_.send_due(fd_));
    if (ready <= 0) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) continue;
    // Address and port in network order, the bytes a cookie is bound to; a new source port
    // therefore means a new cookie.
    std::array<uint8_t, 6> source{};
    std::memcpy(source.data(), &from.sin_addr, 4);
    std::memcpy(source.data() + 4, &from.sin_port, 2);
    std::lock_guard lock(mutex_);
    // Whoever sent last becomes the target of send and send_raw, whatever the datagram held.
    initiator_ = from;
    const Journal& journal = responder_.journal();
    // journal is a reference, so reading the sum again after receive shows whether this datagram
    // produced a response or cookie reply rather than an echo.
    const std::size_t handshakes = journal.responses + journal.cookie_replies;
    const auto answers = responder_.receive(std::span(buffer).first(static_cast<std::size_t>(n)), source);
    const bool handshake = journal.responses + journal.cookie_replies != handshakes;
    hold_answers(answers, handshake, from);
    (void)held_.send_due(fd_);
    changed_.notify_all();
  }
}

}  // namespace zelpor::awg::peer
