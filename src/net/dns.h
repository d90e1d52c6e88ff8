// The engine's general-purpose resolver: IP literals answered at once,
// answers cached 60 s per host within one network generation, one shared
// lookup per host and generation, a cap on concurrent operating-system
// lookups, 1.2 s per lookup. Also the two small waits the dial paths share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/target_address.h"
#include "runtime/cancel.h"
#include "runtime/result.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace zelpor::net {

using AddressList = std::vector<boost::asio::ip::address>;

// ---- Waiting for a wake-up or a cancellation ----------------------------

enum class WaitOutcome : uint8_t { Cancelled = 0, Notified = 1 };

// The first of the two waits to complete; polled in random order. Both
// waits are created by the caller (a notifier wait registers when created).
rt::Task<WaitOutcome> select_cancelled_or_notified(rt::Task<void> cancellation_wait,
                                                   rt::Task<void> wakeup_wait);

// ---- The operating system's lookup ---------------------------------------

// Looks up a "host:port" text through the operating system's resolver. No
// deadline of its own: the caller bounds it. nullopt on a lookup error.
class SystemLookup {
 public:
  virtual ~SystemLookup() = default;
  virtual rt::Task<std::optional<std::vector<boost::asio::ip::tcp::endpoint>>> lookup(
      std::string host_and_port) = 0;
};

// getaddrinfo on the engine runtime's blocking-work threads.
SystemLookup& os_system_lookup();

// ---- Shared in-flight lookups --------------------------------------------

// A single-value broadcast: empty until its leader publishes once; closed
// when the leader is gone (with or without a value). Readers register for
// the next change before they look, so that no change is missed.
class PendingResolution {
 public:
  struct State {
    std::optional<AddressList> value;
    bool closed = false;
  };
  State read() const;
  rt::Task<void> changed();  // registers at the call
  void publish(AddressList value);
  void close();

 private:
  mutable std::mutex mutex_;
  State state_;
  rt::Notify notify_;
};

class InflightRegistry;

// Owned by the request that leads a lookup. Publishing or dropping it
// removes its key from the registry and closes the channel; the followers
// of a dropped leader see the channel closed without a value.
class ResolutionLeader {
 public:
  ResolutionLeader() = default;
  ResolutionLeader(ResolutionLeader&& other) noexcept;
  ResolutionLeader& operator=(ResolutionLeader&& other) noexcept;
  ~ResolutionLeader();
  void publish(AddressList value);
  explicit operator bool() const noexcept { return pending_ != nullptr; }

 private:
  friend class InflightRegistry;
  ResolutionLeader(InflightRegistry* registry, std::string key, std::shared_ptr<PendingResolution> pending)
      : registry_(registry), key_(std::move(key)), pending_(std::move(pending)) {}
  void finish();
  InflightRegistry* registry_ = nullptr;
  std::string key_;
  std::shared_ptr<PendingResolution> pending_;
};

// Map from key text to the pending resolution of that key, under a small
// mutex never held across a wait. The system resolver's keys are
// "sys:{generation}:{host}"; other resolvers use keys of their own form.
class InflightRegistry {
 public:
  struct Joined {
    std::shared_ptr<PendingResolution> pending;  // the resolution to read
    ResolutionLeader leader;                     // set when the caller leads it
  };
  // Follows the resolution registered under key, or registers a new one
  // with the caller as its leader.
  Joined join(std::string_view key);
  size_t size() const;

 private:
  friend class ResolutionLeader;
  void remove(const std::string& key, const PendingResolution* pending);
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<PendingResolution>, Hash, std::equal_to<>> entries_;
};

InflightRegistry& inflight_registry();

// ---- Concurrent lookup limit -----------------------------------------------

// Running operating-system lookups, at most 8 at once (4 while is_mobile).
class LookupLimiter {
 public:
  // One running lookup; gives its place back when dropped.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : limiter_(std::exchange(other.limiter_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { release(); }
    void release();

   private:
    friend class LookupLimiter;
    explicit Slot(LookupLimiter* limiter) : limiter_(limiter) {}
    LookupLimiter* limiter_ = nullptr;
  };

  static constexpr uint64_t kLimit = 8;
  static constexpr uint64_t kMobileLimit = 4;

  uint64_t limit() const;  // read at every attempt
  uint64_t running() const;
  // Waits (without a deadline) until the running count is below the limit.
  rt::Task<Slot> acquire();
  // Running count to 0, every waiter woken.
  void reset();

 private:
  void give_back();
  mutable std::mutex mutex_;
  uint64_t running_ = 0;
  rt::Notify notify_;
};

LookupLimiter& lookup_limiter();

// ---- Cache ------------------------------------------------------------------

class ResolverCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kTtl = std::chrono::seconds(60);

  // The entry's addresses when it is valid: same generation, not expired,
  // not empty.
  std::optional<AddressList> lookup(std::string_view host, uint64_t generation, Clock::time_point now) const;
  // Stores (replacing) the host's entry; entries that are expired or of an
  // older generation are dropped first, so the map cannot grow without
  // bound. A store of an older generation than the host's entry (a lookup
  // that finished after a network change) leaves that entry alone.
  void store(const std::string& host, AddressList addresses, uint64_t generation, Clock::time_point now);
  void clear();
  size_t size() const;

 private:
  struct Entry {
    AddressList addresses;
    Clock::time_point expires;
    uint64_t generation = 0;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

ResolverCache& resolver_cache();

// ---- The resolver -----------------------------------------------------------

struct ResolverParts {
  ResolverCache* cache = nullptr;
  InflightRegistry* registry = nullptr;
  LookupLimiter* limiter = nullptr;
  SystemLookup* lookup = nullptr;                           // null: the operating system's lookup
  std::function<ResolverCache::Clock::time_point()> clock;  // empty: steady_clock
  std::chrono::milliseconds lookup_deadline{1200};
};

// The engine's resolver uses the cache, registry and limiter of this
// folder's part of the engine's state (net/learned_state.h), and the
// operating system's lookup; tests build one from their own parts.
class SystemResolver {
 public:
  explicit SystemResolver(ResolverParts parts);
  rt::Task<rt::Result<AddressList, ResolveError>> resolve(std::string host);

 private:
  rt::Task<AddressList> lead_lookup(std::string host, uint64_t generation, ResolutionLeader leader);
  ResolverCache::Clock::time_point now() const;
  ResolverParts parts_;
};

SystemResolver& engine_system_resolver();

// Host name (or IP literal, optionally in brackets; never with a port) to
// the addresses to try, in the profile's family order.
rt::Task<rt::Result<AddressList, ResolveError>> system_resolve(std::string host);

// "host:port" or "[v6]:port" to one socket address: a literal is used as
// is, a name through system_resolve (first address).
rt::Task<rt::Result<boost::asio::ip::tcp::endpoint, ResolveError>> resolve_target_address(
    std::string endpoint);

// The two family lists joined (IPv6 first on an IPv6-only network), then in
// the profile's family order.
AddressList merge_addresses_by_family(AddressList ipv6, AddressList ipv4);

}  // namespace zelpor::net
