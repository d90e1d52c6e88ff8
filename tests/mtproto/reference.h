// Test-side references for the wire-format tests: the openssl command line
// and python3 as outside oracles, a plain AES-256-CTR keystream straight
// from libcrypto, and an obfuscated2 client written from the protocol.
#pragma once

#include <array>
#include <cstdint>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace zelpor::mtproto::testref {

using Bytes = std::vector<std::uint8_t>;

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Hex digits to bytes; anything between the digits (spaces, line feeds) is skipped.
inline Bytes from_hex(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  Bytes out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
  return out;
}

inline Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs a shell command and returns its standard output.
inline std::string run_command(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

// `n` keystream bytes of AES-256-CTR as the openssl command line computes
// them (encrypting n zero bytes).
inline Bytes openssl_ctr_keystream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                   std::size_t n) {
  const std::string out =
      run_command("head -c " + std::to_string(n) + " /dev/zero | openssl enc -aes-256-ctr -nosalt -K " +
                  hex(key) + " -iv " + hex(iv) + " | od -An -v -tx1");
  return from_hex(out);
}

// HMAC-SHA256 as Python's hmac module computes it.
inline Bytes python_hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  return from_hex(
      run_command("python3 -c 'import hmac,hashlib,sys; "
                  "print(hmac.new(bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), "
                  "hashlib.sha256).hexdigest())' '" +
                  hex(key) + "' '" + hex(message) + "'"));
}

// SHA-256 straight from libcrypto.
inline std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> a,
                                           std::span<const std::uint8_t> b = {}) {
  std::array<std::uint8_t, 32> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

// AES-256-CTR straight from libcrypto, byte stream continuous across calls.
class RefCtr {
 public:
  RefCtr(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
  }
  RefCtr(const RefCtr&) = delete;
  RefCtr& operator=(const RefCtr&) = delete;
  ~RefCtr() { EVP_CIPHER_CTX_free(ctx_); }

  void apply(std::span<std::uint8_t> data) {
    int n = 0;
    EVP_EncryptUpdate(ctx_, data.data(), &n, data.data(), static_cast<int>(data.size()));
  }
  Bytes apply_copy(std::span<const std::uint8_t> data) {
    Bytes out(data.begin(), data.end());
    apply(out);
    return out;
  }
  void skip(std::size_t n) {
    Bytes zeros(n);
    apply(zeros);
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

inline Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The two sides of an obfuscated2 connection as seen from the party that
// sends the init: it encrypts with `tx` (already past the 64 init bytes)
// and decrypts what it receives with `rx`.
struct Obfs2Sender {
  std::array<std::uint8_t, 64> wire{};
  std::unique_ptr<RefCtr> tx;
  std::unique_ptr<RefCtr> rx;
};

// Builds an init the way a client does: random bytes with the tag and DC
// field at 56..62; keys SHA-256(key material || secret) when `hashed`, the
// raw key material otherwise (the uplink form); bytes 56..64 encrypted.
inline Obfs2Sender obfs2_sender(std::mt19937_64& rng, std::uint32_t tag, std::int16_t dc_field,
                                std::span<const std::uint8_t> secret, bool hashed = true) {
  std::array<std::uint8_t, 64> plain{};
  for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
  for (int i = 0; i < 4; ++i) plain[56 + i] = static_cast<std::uint8_t>(tag >> (8 * i));
  plain[60] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(dc_field));
  plain[61] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(dc_field) >> 8);

  std::array<std::uint8_t, 48> reversed{};
  for (int i = 0; i < 48; ++i) reversed[i] = plain[55 - i];

  const std::span<const std::uint8_t> tx_material(plain.data() + 8, 32);
  const std::span<const std::uint8_t> rx_material(reversed.data(), 32);
  const auto tx_key = hashed ? sha256(tx_material, secret) : std::array<std::uint8_t, 32>{};
  const auto rx_key = hashed ? sha256(rx_material, secret) : std::array<std::uint8_t, 32>{};

  Obfs2Sender s;
  s.tx = std::make_unique<RefCtr>(hashed ? std::span<const std::uint8_t>(tx_key) : tx_material,
                                  std::span<const std::uint8_t>(plain.data() + 40, 16));
  s.rx = std::make_unique<RefCtr>(hashed ? std::span<const std::uint8_t>(rx_key) : rx_material,
                                  std::span<const std::uint8_t>(reversed.data() + 32, 16));
  auto encrypted = s.tx->apply_copy(plain);
  std::copy(plain.begin(), plain.begin() + 56, s.wire.begin());
  std::copy(encrypted.begin() + 56, encrypted.end(), s.wire.begin() + 56);
  return s;
}

// The receiving side of an init sent without a secret (an uplink init):
// `rx` decrypts what the init's sender sends (past the init), `tx`
// encrypts what goes back.
struct Obfs2Receiver {
  std::uint32_t tag = 0;
  std::int16_t dc_field = 0;
  std::unique_ptr<RefCtr> rx;
  std::unique_ptr<RefCtr> tx;
};

inline Obfs2Receiver obfs2_receiver(std::span<const std::uint8_t, 64> wire) {
  Obfs2Receiver r;
  r.rx = std::make_unique<RefCtr>(wire.subspan(8, 32), wire.subspan(40, 16));
  auto plain = r.rx->apply_copy(wire);
  for (int i = 0; i < 4; ++i) r.tag |= std::uint32_t{plain[56 + i]} << (8 * i);
  r.dc_field = static_cast<std::int16_t>(plain[60] | plain[61] << 8);
  std::array<std::uint8_t, 48> reversed{};
  for (int i = 0; i < 48; ++i) reversed[i] = wire[55 - i];
  r.tx = std::make_unique<RefCtr>(std::span(reversed).first(32), std::span(reversed).subspan(32, 16));
  return r;
}

}  // namespace zelpor::mtproto::testref
