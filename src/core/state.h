// Engine-wide values of the control layer, each behind its own lock; the
// accessors read them from the control layer's part of the engine's state
// (core/core_state.h). Lock order, outermost first: the active-session
// lock, the engine lock (generations), one subsystem lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace zelpor::core {

// A value behind its own reader/writer lock. Readers copy out; writers
// replace or edit in place. Never hold it across a wait.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}

  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

struct Socks5Credentials {
  std::string username;
  std::string password;
  bool enabled() const { return !username.empty() || !password.empty(); }
};

using SocketProtectCallback = std::function<int(int)>;

// The MTProto secret as 32 hex digits. Until a secret is set, each process
// uses its own default drawn from the operating system's random generator.
Guarded<std::string>& mtproto_secret();
std::string default_mtproto_secret();

Guarded<Socks5Credentials>& socks5_credentials();
// Requested DC number -> DC number used: exactly 203 -> 2.
int dc_remap(int dc) noexcept;
Guarded<std::map<int, std::string>>& dc_host_map();
Guarded<std::optional<std::string>>& last_error();
Guarded<std::optional<std::string>>& vpn_last_error();

// The native VPN switch: `running` from a successful StartVpn until its task
// or StopVpn clears it; `established` is cleared by StopVpn and set by
// nothing in this engine.
struct VpnFlags {
  std::atomic<bool> running{false};
  std::atomic<bool> established{false};
};
VpnFlags& vpn_flags();
Guarded<std::string>& last_good_upstream_host();
Guarded<std::optional<SocketProtectCallback>>& socket_protect_callback();

// Calls the registered callback with the descriptor; true when none is
// registered or it returns non-zero.
bool protect_socket(int fd);
bool has_socket_protect_callback();

// Battery QoS level 0, 1 or 2.
int get_battery_qos_level() noexcept;
void set_battery_qos_level(int level) noexcept;

}  // namespace zelpor::core
