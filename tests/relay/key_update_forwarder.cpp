// A relay-side TLS 1.3 server on libssl that renews its keys as data flows
// and asks the client to renew its own: once it has sent --first bytes
// (default: --every), and then after every --every bytes it sends (default
// 64 KiB; 1 asks after every record), a KeyUpdate with update_requested. It stands where
// the engine dials its relay and forwards the plaintext both ways to
// --upstream (relay.js's WebSocket port), or with --echo sends back what it
// reads. --burst N asks N times in a row each time (N KeyUpdate records
// back to back); --at-start asks at once after the handshake, before any
// data. Each connection runs on a thread of its own, reading and writing
// as each side allows, so both directions are busy at once.
// --stop-reading-after N reads the first N bytes of the client's data and
// then nothing more (what the client sends waits in the kernel); with
// --echo, --flood SIZE then sends chunks of SIZE bytes of its own without
// pause, each one record (so --every 1 asks after every record).
// --websocket, in place of --upstream or --echo, answers the client's
// WebSocket upgrade itself (101 with the Sec-WebSocket-Accept of its key)
// and drops what the client sends after it; --flood SIZE then sends binary
// frames of SIZE bytes of payload, each frame one record. In place of
// --flood, --requests-only then sends KeyUpdate requests back to back
// without pause, and no data between them. --receive-buffer BYTES fixes
// the connections' receive buffers (else the kernel grows them, up to
// tens of MiB on loopback, with what a relay that reads nothing leaves
// there). It prints
// "forwarder ready port=N" once listening (--port 0 takes a free port); it
// connects only to --upstream. Each connection's end is reported on
// standard error: "key_update_forwarder: asked for N KeyUpdates", and with
// --flood or --requests-only the start of each one's flood:
// "key_update_forwarder: flooding".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Options {
  std::string bind = "127.0.0.1";
  int port = 0;
  std::string cert, key, suites;
  std::size_t every = 65536;
  std::size_t first = 0;  // 0: --every
  int burst = 1;
  bool at_start = false;
  bool echo = false;
  bool websocket = false;
  std::size_t stop_reading_after = 0;  // 0: reads on
  std::size_t flood = 0;               // 0: no data of its own
  bool requests_only = false;
  int receive_buffer = 0;  // 0: the kernel's
  std::string upstream_host;
  int upstream_port = 0;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "key_update_forwarder: %s\n", what);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(("no value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--bind") {
      o.bind = value();
    } else if (a == "--port") {
      o.port = std::atoi(value().c_str());
    } else if (a == "--cert") {
      o.cert = value();
    } else if (a == "--key") {
      o.key = value();
    } else if (a == "--suites") {
      o.suites = value();
    } else if (a == "--every") {
      o.every = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--first") {
      o.first = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--burst") {
      o.burst = std::atoi(value().c_str());
    } else if (a == "--at-start") {
      o.at_start = true;
    } else if (a == "--stop-reading-after") {
      o.stop_reading_after = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--flood") {
      o.flood = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--receive-buffer") {
      o.receive_buffer = std::atoi(value().c_str());
    } else if (a == "--requests-only") {
      o.requests_only = true;
    } else if (a == "--echo") {
      o.echo = true;
    } else if (a == "--websocket") {
      o.websocket = true;
    } else if (a == "--upstream") {
      const std::string u = value();
      const auto colon = u.rfind(':');
      if (colon == std::string::npos) fail("--upstream wants host:port");
      o.upstream_host = u.substr(0, colon);
      o.upstream_port = std::atoi(u.c_str() + colon + 1);
    } else {
      fail(("unknown option " + a).c_str());
    }
  }
  if (o.first == 0) o.first = o.every;
  const int modes = (o.upstream_port != 0) + o.echo + o.websocket;
  if (o.cert.empty() || o.key.empty() || modes != 1 || o.every == 0 || o.burst < 1 ||
      ((o.flood > 0 || o.requests_only) && (o.upstream_port != 0 || o.stop_reading_after == 0)) ||
      (o.flood > 0 && o.requests_only))
    fail(
        "usage: --bind A --port N --cert F --key F [--suites S] [--every BYTES] [--first BYTES] [--burst N] "
        "[--at-start] [--receive-buffer BYTES] "
        "(--upstream HOST:PORT | (--echo | --websocket) [--stop-reading-after BYTES [--flood SIZE | "
        "--requests-only]])");
  return o;
}

sockaddr_in address_of(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) fail(("not an IPv4 address: " + host).c_str());
  return a;
}

void set_non_blocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The Sec-WebSocket-Accept of a Sec-WebSocket-Key: the base64 of the SHA-1
// of the key followed by the protocol's GUID.
std::string websocket_accept(const std::string& key) {
  const std::string keyed = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest);
  unsigned char text[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(text, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

// The value of a header of an HTTP head (its name given in lower case), or
// "" when the head has none.
std::string header_value(const std::string& head, const std::string& name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  auto begin = at + 2 + name.size() + 1;
  const auto end = head.find("\r\n", begin);
  while (begin < end && head[begin] == ' ') ++begin;
  return head.substr(begin, end - begin);
}

// A binary WebSocket frame from the server (unmasked) of `size` bytes of
// payload.
std::string binary_frame(std::size_t size) {
  std::string frame(1, '\x82');
  if (size < 126) {
    frame += static_cast<char>(size);
  } else if (size < 65536) {
    frame += '\x7e';
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xff);
  } else {
    frame += '\x7f';
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xff);
  }
  frame.append(size, '\0');
  return frame;
}

void set_no_delay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Bytes waiting to go one way, taken from the front.
class Queue {
 public:
  static constexpr std::size_t kLimit = 256 * 1024;
  bool empty() const { return begin_ == bytes_.size(); }
  std::size_t size() const { return bytes_.size() - begin_; }
  std::size_t room() const { return size() < kLimit ? kLimit - size() : 0; }
  const char* front() const { return bytes_.data() + begin_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == bytes_.size()) {
      bytes_.clear();
      begin_ = 0;
    } else if (begin_ > kLimit) {
      bytes_.erase(0, begin_);
      begin_ = 0;
    }
  }
  // Space for up to n bytes at the back; commit(k) keeps k of them.
  char* reserve(std::size_t n) {
    used_ = bytes_.size();
    bytes_.resize(used_ + n);
    return bytes_.data() + used_;
  }
  void commit(std::size_t k) { bytes_.resize(used_ + k); }

 private:
  std::string bytes_;
  std::size_t begin_ = 0;
  std::size_t used_ = 0;
};

class Connection {
 public:
  Connection(const Options& o, SSL_CTX* ctx, int client)
      : options_(o),
        client_(client),
        flood_(!o.websocket ? std::string(o.flood, '0') : binary_frame(o.flood)),
        next_request_at_(o.first) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, client_);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  ~Connection() {
    SSL_free(ssl_);
    close(client_);
    if (upstream_ >= 0) close(upstream_);
  }

  void run() {
    set_no_delay(client_);
    if (SSL_accept(ssl_) != 1) return;
    if (options_.upstream_port != 0) {
      upstream_ = socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in to = address_of(options_.upstream_host, options_.upstream_port);
      if (connect(upstream_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
      set_no_delay(upstream_);
      set_non_blocking(upstream_);
    }
    set_non_blocking(client_);
    if (options_.at_start) ask_for_key_update();
    while (step()) {
    }
    std::fprintf(stderr, "key_update_forwarder: asked for %zu KeyUpdates\n", requests_);
  }

 private:
  // Each KeyUpdate is sent at once, not with the next data; one that the
  // socket does not take whole ends the burst.
  void ask_for_key_update() {
    next_request_at_ = sent_ + options_.every;
    for (int i = 0; i < options_.burst; ++i) {
      if (SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) != 1) break;
      ++requests_;
      const int r = SSL_do_handshake(ssl_);
      if (r != 1) {
        if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_WRITE) write_wants_ = true;
        break;
      }
    }
    ERR_clear_error();
  }

  // With --requests-only, once reading has stopped: requests back to back
  // until the socket takes no more, each sent before the next is asked.
  bool ask_without_pause() {
    announce_flood();
    for (;;) {
      const int r = SSL_do_handshake(ssl_);
      if (r != 1) {
        const int e = SSL_get_error(ssl_, r);
        ERR_clear_error();
        write_wants_ = e == SSL_ERROR_WANT_WRITE;
        return write_wants_;
      }
      if (SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) != 1) {
        ERR_clear_error();
        return false;
      }
      ++requests_;
    }
  }

  void announce_flood() {
    if (std::exchange(flood_announced_, true)) return;
    std::fprintf(stderr, "key_update_forwarder: flooding\n");
  }

  bool reading_stopped() const {
    return options_.stop_reading_after > 0 && read_ >= options_.stop_reading_after;
  }

  // The room for what the client sends next: the queue toward the relay
  // (or the echo), or with --websocket a scratch buffer.
  std::size_t read_room() const {
    if (options_.websocket) return sizeof scratch_;
    return options_.echo ? to_client_.room() : to_upstream_.room();
  }

  // The client's upgrade request, gathered until its head is whole, then
  // answered; what follows it is dropped.
  bool take_upgrade_request(const char* at, std::size_t n) {
    if (upgrade_answered_) return true;
    request_.append(at, n);
    const auto end = request_.find("\r\n\r\n");
    if (end == std::string::npos) return request_.size() < 16384;
    const std::string head = request_.substr(0, end + 2);
    const std::string key = header_value(head, "sec-websocket-key");
    if (key.empty()) return false;
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        websocket_accept(key) + "\r\n";
    const std::string protocol = header_value(head, "sec-websocket-protocol");
    if (!protocol.empty())
      answer += "Sec-WebSocket-Protocol: " + protocol.substr(0, protocol.find(',')) + "\r\n";
    answer += "\r\n";
    std::memcpy(to_client_.reserve(answer.size()), answer.data(), answer.size());
    to_client_.commit(answer.size());
    upgrade_answered_ = true;
    return true;
  }

  // What the client sent, into the queue toward the relay (or the echo; or
  // with --websocket, its upgrade request, then nowhere).
  bool read_client() {
    Queue& into = options_.echo ? to_client_ : to_upstream_;
    read_wants_write_ = false;
    while (!client_ended_ && !reading_stopped() && read_room() > 0) {
      std::size_t room = read_room();
      if (options_.stop_reading_after > 0) room = std::min(room, options_.stop_reading_after - read_);
      char* at = options_.websocket ? scratch_ : into.reserve(room);
      std::size_t n = 0;
      const int r = SSL_read_ex(ssl_, at, room, &n);
      if (!options_.websocket) into.commit(r == 1 ? n : 0);
      if (r == 1) {
        read_ += n;
        if (options_.websocket && !take_upgrade_request(at, n)) return false;
        continue;
      }
      const int e = SSL_get_error(ssl_, r);
      ERR_clear_error();
      if (e == SSL_ERROR_WANT_READ) return true;
      if (e == SSL_ERROR_WANT_WRITE) {
        read_wants_write_ = true;
        return true;
      }
      if (e != SSL_ERROR_ZERO_RETURN && !(e == SSL_ERROR_SYSCALL && errno == 0)) return false;
      client_ended_ = true;
    }
    return true;
  }

  // What waits for the client, sealed and sent as the socket takes it.
  bool write_client() {
    write_wants_ = false;
    for (;;) {
      if (to_client_.empty() && options_.flood > 0 && reading_stopped()) {
        announce_flood();
        std::memcpy(to_client_.reserve(flood_.size()), flood_.data(), flood_.size());
        to_client_.commit(flood_.size());
      }
      if (to_client_.empty() && options_.requests_only && reading_stopped()) return ask_without_pause();
      if (to_client_.empty()) break;
      std::size_t n = 0;
      const std::size_t record =
          options_.flood > 0 ? std::min(flood_.size(), to_client_.size()) : to_client_.size();
      const int r = SSL_write_ex(ssl_, to_client_.front(), record, &n);
      if (r == 1) {
        to_client_.consume(n);
        sent_ += n;
        if (sent_ >= next_request_at_) ask_for_key_update();
        continue;
      }
      const int e = SSL_get_error(ssl_, r);
      ERR_clear_error();
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        write_wants_ = true;
        return true;
      }
      return false;
    }
    return true;
  }

  bool read_upstream() {
    while (upstream_ >= 0 && !upstream_ended_ && to_client_.room() > 0) {
      const std::size_t room = to_client_.room();
      char* at = to_client_.reserve(room);
      const ssize_t n = recv(upstream_, at, room, 0);
      to_client_.commit(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      if (n < 0) return false;
      upstream_ended_ = true;
    }
    return true;
  }

  bool write_upstream() {
    while (upstream_ >= 0 && !to_upstream_.empty()) {
      const ssize_t n = send(upstream_, to_upstream_.front(), to_upstream_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        to_upstream_.consume(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      return false;
    }
    return true;
  }

  // One round: everything that can move now, then a wait for what can
  // move next. False once the connection is over.
  bool step() {
    if (!read_client() || !write_upstream() || !read_upstream() || !write_client()) return false;
    if (client_ended_ && to_upstream_.empty() && upstream_ >= 0 && !upstream_shut_) {
      shutdown(upstream_, SHUT_WR);
      upstream_shut_ = true;
    }
    const bool relay_done = options_.upstream_port == 0 ? client_ended_ : upstream_ended_;
    if (relay_done && to_client_.empty()) {
      if (!client_shut_) {
        SSL_shutdown(ssl_);
        shutdown(client_, SHUT_WR);
        client_shut_ = true;
      }
      if (options_.upstream_port == 0 || upstream_shut_) return false;
    }
    pollfd fds[2] = {{client_, 0, 0}, {upstream_, 0, 0}};
    if (!client_ended_ && !reading_stopped() && read_room() > 0) fds[0].events |= POLLIN;
    if (write_wants_ || read_wants_write_) fds[0].events |= POLLOUT;
    if (upstream_ >= 0) {
      if (!upstream_ended_ && to_client_.room() > 0) fds[1].events |= POLLIN;
      if (!to_upstream_.empty()) fds[1].events |= POLLOUT;
    }
    poll(fds, upstream_ >= 0 ? 2 : 1, 1000);
    return true;
  }

  const Options& options_;
  int client_;
  int upstream_ = -1;
  SSL* ssl_ = nullptr;
  Queue to_client_, to_upstream_;
  const std::string flood_;  // what --flood sends each time: a record's data
  std::string request_;      // with --websocket, the upgrade request so far
  bool upgrade_answered_ = false;
  bool flood_announced_ = false;
  char scratch_[16384];
  std::size_t sent_ = 0;
  std::size_t read_ = 0;
  std::size_t requests_ = 0;
  std::size_t next_request_at_;
  bool write_wants_ = false;
  bool read_wants_write_ = false;
  bool client_ended_ = false;
  bool upstream_ended_ = false;
  bool upstream_shut_ = false;
  bool client_shut_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const Options options = parse(argc, argv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // With --at-start the KeyUpdate is the first record after the handshake:
  // no session ticket comes before it.
  if (options.at_start) SSL_CTX_set_num_tickets(ctx, 0);
  if (!options.suites.empty() && SSL_CTX_set_ciphersuites(ctx, options.suites.c_str()) != 1)
    fail("bad --suites");
  if (SSL_CTX_use_certificate_chain_file(ctx, options.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, options.key.c_str(), SSL_FILETYPE_PEM) != 1)
    fail("cannot load the certificate or its key");

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listening: the connections inherit it, and their window
  // scale is agreed with it.
  if (options.receive_buffer > 0)
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
  const sockaddr_in at = address_of(options.bind, options.port);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(listener, 128) != 0)
    fail("cannot listen");
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
  std::printf("forwarder ready port=%d\n", ntohs(bound.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::thread([&options, ctx, client] { Connection(options, ctx, client).run(); }).detach();
  }
}
