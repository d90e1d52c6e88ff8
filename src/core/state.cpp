#include "core/state.h"

#include <atomic>

#include "core/generations.h"
#include "core/random.h"

namespace zelpor::core {

// Function-local statics: built once on first touch (thread-safe), and
// leaked on purpose so that no value is destroyed while a detached task
// may still use it at process exit.
#define ZELPOR_ENGINE_VALUE(type, name, ...)    \
  type& name() {                                \
    static type* value = new type(__VA_ARGS__); \
    return *value;                              \
  }

ZELPOR_ENGINE_VALUE(EngineGenerations, engine_generations)
ZELPOR_ENGINE_VALUE(Guarded<std::string>, mtproto_secret, default_mtproto_secret())
ZELPOR_ENGINE_VALUE(Guarded<Socks5Credentials>, socks5_credentials)
using DcHostMap = Guarded<std::map<int, std::string>>;
ZELPOR_ENGINE_VALUE(DcHostMap, dc_host_map)
ZELPOR_ENGINE_VALUE(Guarded<std::optional<std::string>>, last_error)
ZELPOR_ENGINE_VALUE(Guarded<std::optional<std::string>>, vpn_last_error)
ZELPOR_ENGINE_VALUE(VpnFlags, vpn_flags)
ZELPOR_ENGINE_VALUE(Guarded<std::string>, last_good_upstream_host)
ZELPOR_ENGINE_VALUE(Guarded<std::optional<SocketProtectCallback>>, socket_protect_callback)

std::string default_mtproto_secret() {
  uint8_t bytes[16];
  random_bytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

int dc_remap(int dc) noexcept { return dc == 203 ? 2 : dc; }

bool protect_socket(int fd) {
  return socket_protect_callback().read(
      [fd](const std::optional<SocketProtectCallback>& cb) { return !cb || (*cb)(fd) != 0; });
}

bool has_socket_protect_callback() {
  return socket_protect_callback().read(
      [](const std::optional<SocketProtectCallback>& cb) { return cb.has_value(); });
}

namespace {
std::atomic<int> g_battery_qos_level{0};
}
int get_battery_qos_level() noexcept { return g_battery_qos_level.load(std::memory_order_relaxed); }
void set_battery_qos_level(int level) noexcept {
  g_battery_qos_level.store(level, std::memory_order_relaxed);
}

}  // namespace zelpor::core
