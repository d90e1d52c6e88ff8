// The far ends of the relay benchmarks, in C++ so that the engine, not the
// measuring side, is what runs out of CPU first:
//
//  - DataCentre: a loopback stand-in for the Worker (ws:// upgrade on port
//    80 of its own loopback address) that also plays the Telegram data
//    centre behind it: it accepts the secret-less obfuscated2 init from the
//    first bytes of the tunnel and echoes the decrypted stream back,
//    re-encrypted. The same data centre listens for plain TCP clients whose
//    init is keyed by the proxy secret: the far end of a plain forwarder.
//  - ClientSession: an MTProto proxy client with a dd secret (obfuscated2
//    init keyed by the secret, intermediate framing) that streams a fixed
//    pattern and checks every echoed byte.
//
// Every socket is a blocking one served by its own thread; both sides use
// OpenSSL's AES-256-CTR.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zelpor::bench {

// One direction of an obfuscated2 stream (AES-256-CTR, whole-block counter).
class CtrStream {
 public:
  CtrStream(const uint8_t* key, const uint8_t* iv) : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, key, iv);
  }
  ~CtrStream() { EVP_CIPHER_CTX_free(ctx_); }
  CtrStream(const CtrStream&) = delete;
  CtrStream& operator=(const CtrStream&) = delete;

  void apply(uint8_t* data, std::size_t size) {
    int out = 0;
    EVP_EncryptUpdate(ctx_, data, &out, data, static_cast<int>(size));
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// Both directions of an init: `forward` is the initiator's sending stream.
// An empty secret gives the secret-less form spoken to a data centre.
struct InitStreams {
  std::unique_ptr<CtrStream> forward, backward;
};

inline InitStreams derive_streams(const uint8_t* init, const std::vector<uint8_t>& secret) {
  uint8_t reversed[48];
  std::reverse_copy(init + 8, init + 56, reversed);
  auto key_of = [&](const uint8_t* raw, uint8_t* out) {
    if (secret.empty()) {
      std::memcpy(out, raw, 32);
      return;
    }
    std::vector<uint8_t> keyed(raw, raw + 32);
    keyed.insert(keyed.end(), secret.begin(), secret.end());
    EVP_Digest(keyed.data(), keyed.size(), out, nullptr, EVP_sha256(), nullptr);
  };
  uint8_t forward_key[32], backward_key[32];
  key_of(init + 8, forward_key);
  key_of(reversed, backward_key);
  return {std::make_unique<CtrStream>(forward_key, init + 40),
          std::make_unique<CtrStream>(backward_key, reversed + 32)};
}

inline std::vector<uint8_t> secret_key(const std::string& secret_text) {
  std::string hex = secret_text.substr(secret_text.size() - 32);
  std::vector<uint8_t> key;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    key.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return key;
}

inline bool write_all(int fd, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool writev_all(int fd, iovec* parts, int count) {
  while (count > 0) {
    ssize_t n = ::writev(fd, parts, count);
    if (n <= 0) return false;
    while (count > 0 && static_cast<std::size_t>(n) >= parts->iov_len) {
      n -= static_cast<ssize_t>(parts->iov_len);
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + n;
      parts->iov_len -= static_cast<std::size_t>(n);
    }
  }
  return true;
}

inline int tcp_listener(const char* address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &at.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int tcp_connect(const char* address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &at.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Starts f on a thread with a small stack (thousands of idle sessions each
// hold one), detached.
inline void start_detached(std::function<void()> f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* job = new std::function<void()>(std::move(f));
  pthread_t thread;
  if (pthread_create(
          &thread, &attr,
          [](void* p) -> void* {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
            (*f)();
            return nullptr;
          },
          job) != 0)
    delete job;
  pthread_attr_destroy(&attr);
}

// Reads a socket into a growing buffer.
class SocketReader {
 public:
  explicit SocketReader(int fd) : fd_(fd), buf_(256 * 1024) {}
  // Makes at least `n` unread bytes available; false at the end or on error.
  bool need(std::size_t n) {
    while (end_ - begin_ < n) {
      if (begin_ > 0 && buf_.size() - begin_ < n) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (buf_.size() < n) buf_.resize(n);
      const ssize_t got = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (got <= 0) return false;
      end_ += static_cast<std::size_t>(got);
    }
    return true;
  }
  uint8_t* data() { return buf_.data() + begin_; }
  std::size_t available() const { return end_ - begin_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

 private:
  int fd_;
  std::vector<uint8_t> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

inline std::string ws_accept_for(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[20];
  EVP_Digest(joined.data(), joined.size(), digest, nullptr, EVP_sha1(), nullptr);
  uint8_t text[64] = {};
  EVP_EncodeBlock(text, digest, sizeof digest);
  return reinterpret_cast<char*>(text);
}

// The Worker and the data centre behind it, on `address`: ws:// on port 80
// and plain TCP (init keyed by `secret`) on `tcp_port`.
class DataCentre {
 public:
  DataCentre(const char* address, uint16_t tcp_port, const std::string& secret)
      : secret_(secret_key(secret)) {
    ws_listener_ = tcp_listener(address, 80);
    tcp_listener_ = tcp_listener(address, tcp_port);
    if (ws_listener_ < 0 || tcp_listener_ < 0) return;
    for (const int listener : {ws_listener_, tcp_listener_}) {
      ++threads_;
      start_detached([this, listener] {
        accept_loop(listener);
        thread_ended();
      });
    }
  }
  ~DataCentre() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (const int fd : {ws_listener_, tcp_listener_})
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    ended_.wait(lock, [&] { return threads_ == 0; });
    for (const int fd : {ws_listener_, tcp_listener_})
      if (fd >= 0) ::close(fd);
  }
  DataCentre(const DataCentre&) = delete;
  DataCentre& operator=(const DataCentre&) = delete;

  bool listening() const { return ws_listener_ >= 0 && tcp_listener_ >= 0; }

 private:
  void accept_loop(int listener) {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mu_);
      if (stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      open_.insert(fd);
      ++threads_;
      const bool ws = listener == ws_listener_;
      start_detached([this, fd, ws] {
        if (ws)
          serve_tunnel(fd);
        else
          serve_tcp(fd);
        {
          std::lock_guard lock(mu_);
          open_.erase(fd);
        }
        ::close(fd);
        thread_ended();
      });
    }
  }

  void thread_ended() {
    std::lock_guard lock(mu_);
    --threads_;
    ended_.notify_all();
  }

  // Echo of the decrypted stream after the 64-byte init; `payload` is
  // rewritten in place to the bytes to send back. Returns the offset where
  // the bytes to send start.
  struct Echo {
    std::vector<uint8_t> init;
    InitStreams streams;
    std::size_t take(uint8_t* payload, std::size_t size, const std::vector<uint8_t>& secret) {
      std::size_t at = 0;
      if (!streams.forward) {
        at = std::min<std::size_t>(64 - init.size(), size);
        init.insert(init.end(), payload, payload + at);
        if (init.size() < 64) return size;
        streams = derive_streams(init.data(), secret);
        streams.forward->apply(init.data(), 64);
      }
      streams.forward->apply(payload + at, size - at);
      streams.backward->apply(payload + at, size - at);
      return at;
    }
  };

  void serve_tunnel(int fd) {
    SocketReader in(fd);
    // The upgrade request.
    std::string head;
    for (;;) {
      if (!in.need(1)) return;
      head.append(reinterpret_cast<char*>(in.data()), in.available());
      in.consume(in.available());
      if (head.find("\r\n\r\n") != std::string::npos) break;
      if (head.size() > 16384) return;
    }
    auto header = [&](const std::string& name) -> std::string {
      std::istringstream lines(head);
      std::string line;
      while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        std::transform(key.begin(), key.end(), key.begin(), ::tolower);
        if (key != name) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        return value;
      }
      return {};
    };
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        ws_accept_for(header("sec-websocket-key")) + "\r\n";
    if (const auto protocol = header("sec-websocket-protocol"); !protocol.empty())
      answer += "Sec-WebSocket-Protocol: " + protocol.substr(0, protocol.find(',')) + "\r\n";
    answer += "\r\n";
    if (!write_all(fd, reinterpret_cast<const uint8_t*>(answer.data()), answer.size())) return;
    Echo echo;
    Replies replies;
    for (;;) {
      // Answers every complete frame already read with one writev, so that
      // the stand-in pays a send per read as it does on the TCP path.
      std::size_t used = 0, needed = 2;
      replies.clear();
      for (;;) {
        const auto frame = frame_at(in.data() + used, in.available() - used, needed);
        if (frame.status == FrameAt::Incomplete || replies.full()) break;
        if (frame.status == FrameAt::TooLarge) return;
        uint8_t* payload = in.data() + used + frame.header_size;
        if (frame.mask) unmask(payload, frame.length, frame.mask);
        used += frame.header_size + frame.length;
        if (frame.opcode == 0x8) {  // close: answer it and end
          static const uint8_t close[2] = {0x88, 0x00};
          replies.add(close, sizeof close);
          replies.send(fd);
          return;
        }
        if (frame.opcode == 0x9) {  // ping: pong with the same payload
          if (frame.length > 125) return;
          replies.add_frame(0x8a, payload, frame.length);
        } else if (frame.opcode == 0x2 || frame.opcode == 0x0) {
          const std::size_t at = echo.take(payload, frame.length, secret_none_);
          if (at < frame.length) replies.add_frame(0x82, payload + at, frame.length - at);
        }
      }
      if (!replies.send(fd)) return;
      in.consume(used);
      if (used == 0 && !in.need(needed)) return;
    }
  }

  // The frame at the front of `bytes`, once all of it has arrived; else
  // `needed` is how many bytes tell more.
  struct FrameAt {
    enum Status { Complete, Incomplete, TooLarge } status = Incomplete;
    uint8_t opcode = 0;
    std::size_t header_size = 0;
    std::size_t length = 0;
    const uint8_t* mask = nullptr;
  };
  static FrameAt frame_at(const uint8_t* bytes, std::size_t available, std::size_t& needed) {
    FrameAt frame;
    needed = 2;
    if (available < 2) return frame;
    uint64_t length = bytes[1] & 0x7f;
    std::size_t header_size = 2;
    if (length == 126) header_size = 4;
    if (length == 127) header_size = 10;
    const bool masked = bytes[1] & 0x80;
    needed = header_size + (masked ? 4 : 0);
    if (available < needed) return frame;
    if (length == 126) length = (uint64_t{bytes[2]} << 8) | bytes[3];
    if (header_size == 10) {
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | bytes[i];
    }
    if (length > (64u << 20)) return {FrameAt::TooLarge};
    frame.mask = masked ? bytes + header_size : nullptr;
    header_size = needed;
    needed += static_cast<std::size_t>(length);
    if (available < needed) return frame;
    return {FrameAt::Complete, static_cast<uint8_t>(bytes[0] & 0x0f), header_size,
            static_cast<std::size_t>(length), frame.mask};
  }

  // Unmasked server frames, gathered for one writev.
  class Replies {
   public:
    static constexpr std::size_t kMaxFrames = 64;
    Replies() { heads_.reserve(kMaxFrames); }
    bool full() const { return heads_.size() == kMaxFrames; }
    void clear() {
      heads_.clear();
      parts_.clear();
    }
    void add(const uint8_t* data, std::size_t size) { parts_.push_back({const_cast<uint8_t*>(data), size}); }
    void add_frame(uint8_t first, const uint8_t* payload, std::size_t size) {
      auto& head = heads_.emplace_back();
      head.bytes[0] = first;
      if (size < 126) {
        head.bytes[1] = static_cast<uint8_t>(size);
        head.size = 2;
      } else if (size < 65536) {
        head.bytes[1] = 126;
        head.bytes[2] = static_cast<uint8_t>(size >> 8);
        head.bytes[3] = static_cast<uint8_t>(size);
        head.size = 4;
      } else {
        head.bytes[1] = 127;
        for (int i = 0; i < 8; ++i) head.bytes[2 + i] = static_cast<uint8_t>(uint64_t{size} >> (56 - 8 * i));
        head.size = 10;
      }
      add(head.bytes, head.size);
      if (size > 0) add(payload, size);
    }
    bool send(int fd) {
      return parts_.empty() || writev_all(fd, parts_.data(), static_cast<int>(parts_.size()));
    }

   private:
    struct Head {
      uint8_t bytes[10];
      std::size_t size;
    };
    std::vector<Head> heads_;
    std::vector<iovec> parts_;
  };

  // XORs a client frame's payload with its key, eight bytes at a time, so
  // that the stand-in spends on it no more than a real relay would.
  static void unmask(uint8_t* payload, std::size_t length, const uint8_t* mask) {
    uint8_t key8[8];
    for (int i = 0; i < 8; ++i) key8[i] = mask[i & 3];
    uint64_t word;
    std::memcpy(&word, key8, 8);
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
      uint64_t chunk;
      std::memcpy(&chunk, payload + i, 8);
      chunk ^= word;
      std::memcpy(payload + i, &chunk, 8);
    }
    for (; i < length; ++i) payload[i] ^= mask[i & 3];
  }

  void serve_tcp(int fd) {
    std::vector<uint8_t> buf(256 * 1024);
    Echo echo;
    for (;;) {
      const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
      if (got <= 0) return;
      const std::size_t at = echo.take(buf.data(), static_cast<std::size_t>(got), secret_);
      if (!write_all(fd, buf.data() + at, static_cast<std::size_t>(got) - at)) return;
    }
  }

  const std::vector<uint8_t> secret_;
  const std::vector<uint8_t> secret_none_;
  int ws_listener_ = -1, tcp_listener_ = -1;
  std::mutex mu_;
  std::condition_variable ended_;
  std::set<int> open_;
  int threads_ = 0;
  bool stopping_ = false;
};

// The bytes every client streams, over and over: 16 intermediate packets of
// 65,532 random bytes behind their length words.
class Pattern {
 public:
  static constexpr std::size_t kPacket = 65536;
  static constexpr std::size_t kSize = 16 * kPacket;
  Pattern() : bytes_(kSize) {
    RAND_bytes(bytes_.data(), static_cast<int>(bytes_.size()));
    for (std::size_t at = 0; at < kSize; at += kPacket) {
      const uint32_t length = kPacket - 4;
      std::memcpy(bytes_.data() + at, &length, 4);
    }
  }
  const uint8_t* at(std::size_t offset) const { return bytes_.data() + offset % kSize; }

 private:
  std::vector<uint8_t> bytes_;
};

// One MTProto client session over a connected socket.
class ClientSession {
 public:
  static constexpr uint32_t kIntermediateTag = 0xeeeeeeee;

  // Connects and sends the init for data centre `dc`; fd() < 0 on failure.
  ClientSession(const char* address, uint16_t port, const std::vector<uint8_t>& secret, int16_t dc = 2)
      : fd_(tcp_connect(address, port)) {
    if (fd_ < 0) return;
    std::array<uint8_t, 64> init;
    for (;;) {
      RAND_bytes(init.data(), 64);
      uint32_t first, second;
      std::memcpy(&first, init.data(), 4);
      std::memcpy(&second, init.data() + 4, 4);
      const bool forbidden = init[0] == 0xef || first == 0x20544547 || first == 0x44414548 ||
                             first == 0x54534f50 || first == 0x4954504f || first == 0xdddddddd ||
                             first == 0xeeeeeeee || first == 0x02010316 || second == 0;
      if (!forbidden) break;
    }
    streams_ = derive_streams(init.data(), secret);
    std::array<uint8_t, 64> plain = init;
    std::memcpy(plain.data() + 56, &kIntermediateTag, 4);
    std::memcpy(plain.data() + 60, &dc, 2);
    streams_.forward->apply(plain.data(), 64);
    std::memcpy(init.data() + 56, plain.data() + 56, 8);
    if (!write_all(fd_, init.data(), 64)) close();
  }
  ~ClientSession() { close(); }
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Streams `total` bytes of the pattern (a multiple of its packet size).
  bool send_pattern(const Pattern& pattern, std::size_t total) {
    std::vector<uint8_t> chunk(Pattern::kPacket);
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
      std::memcpy(chunk.data(), pattern.at(sent), chunk.size());
      streams_.forward->apply(chunk.data(), chunk.size());
      if (!write_all(fd_, chunk.data(), chunk.size())) return false;
    }
    return true;
  }

  // Reads `total` echoed bytes and checks each against the pattern.
  std::string check_echo(const Pattern& pattern, std::size_t total) {
    std::vector<uint8_t> buf(256 * 1024);
    std::size_t received = 0;
    while (received < total) {
      const ssize_t got = ::recv(fd_, buf.data(), std::min(buf.size(), total - received), 0);
      if (got <= 0)
        return "echo ended after " + std::to_string(received) + " of " + std::to_string(total) + " bytes";
      streams_.backward->apply(buf.data(), static_cast<std::size_t>(got));
      for (std::size_t done = 0; done < static_cast<std::size_t>(got);) {
        const std::size_t in_block = Pattern::kSize - (received + done) % Pattern::kSize;
        const std::size_t n = std::min(in_block, static_cast<std::size_t>(got) - done);
        if (std::memcmp(buf.data() + done, pattern.at(received + done), n) != 0)
          return "echo differs near byte " + std::to_string(received + done);
        done += n;
      }
      received += static_cast<std::size_t>(got);
    }
    return {};
  }

  // One 4-byte packet and its checked echo.
  bool one_packet() {
    uint8_t packet[8] = {4, 0, 0, 0, 'p', 'i', 'n', 'g'};
    uint8_t expected[8];
    std::memcpy(expected, packet, 8);
    streams_.forward->apply(packet, 8);
    if (!write_all(fd_, packet, 8)) return false;
    uint8_t echo[8];
    std::size_t got = 0;
    while (got < 8) {
      const ssize_t n = ::recv(fd_, echo + got, 8 - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    streams_.backward->apply(echo, 8);
    return std::memcmp(echo, expected, 8) == 0;
  }

 private:
  int fd_;
  InitStreams streams_;
};

// CPU seconds (user + system) a process has used so far, with its live
// children (a forking forwarder's connections) when `with_children`.
inline double cpu_seconds(pid_t pid, bool with_children = false) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index)
    if (index >= 14) ticks += std::stod(field);
  double seconds = ticks / double(::sysconf(_SC_CLK_TCK));
  if (with_children) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child;
    while (children >> child) seconds += cpu_seconds(child, true);
  }
  return seconds;
}

// Seconds the process's threads (and its live children's, when
// `with_children`) have spent runnable but waiting for a processor, from
// the second field of each thread's schedstat.
inline double cpu_wait_seconds(pid_t pid, bool with_children = false) {
  const std::string proc = "/proc/" + std::to_string(pid);
  double nanoseconds = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double running = 0, waiting = 0;
    if (schedstat >> running >> waiting) nanoseconds += waiting;
  }
  double seconds = nanoseconds / 1e9;
  if (with_children) {
    std::ifstream children(proc + "/task/" + std::to_string(pid) + "/children");
    pid_t child;
    while (children >> child) seconds += cpu_wait_seconds(child, true);
  }
  return seconds;
}

// Seconds of processor time the whole machine has spent busy so far: user,
// nice, system, interrupt and softirq time of every processor, from
// /proc/stat (idle, I/O wait and time stolen by a hypervisor left out).
inline double machine_busy_seconds() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  stat >> cpu;
  double busy = 0, ticks = 0;
  for (int index = 0; index < 7 && stat >> ticks; ++index)
    if (index != 3 && index != 4) busy += ticks;
  return busy / double(::sysconf(_SC_CLK_TCK));
}

}  // namespace zelpor::bench
