/*
 * Turns a host name into an ordered address list, trying the cheapest source first: a literal, the
 * cache, a lookup that another caller already leads, and last a getaddrinfo call under the
 * limiter. Cache, registry and limiter each guard their own state with a mutex, and none of these
 * is held across a co_await. A leader stores a non-empty answer in the cache before it publishes
 * and gives up its registry key, so a caller that starts after that finds the answer cached. The
 * network generation is read once per resolve and goes into both the cache check and the registry
 * key, which keeps the answers of two networks apart.
 */
#include "net/dns.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "core/generations.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/network_profile.h"
#include "core/settings.h"
#include "core/text.h"
#include "net/learned_state.h"
#include "net/route_scores.h"
#include "runtime/select.h"
#include "runtime/time.h"

namespace zelpor::net {

using boost::asio::ip::address;
using boost::asio::ip::tcp;

// ---- Waits ------------------------------------------------------------------

rt::Task<WaitOutcome> select_cancelled_or_notified(rt::Task<void> cancellation_wait,
                                                   rt::Task<void> wakeup_wait) {
  // The index follows the argument order, so cancellation must stay first. When both waits are
  // ready either may win, so Notified does not prove that no cancellation has come in.
  auto won = co_await rt::select(std::move(cancellation_wait), std::move(wakeup_wait));
  co_return won.index() == 0 ? WaitOutcome::Cancelled : WaitOutcome::Notified;
}

// ---- Operating-system lookup ---------------------------------------------------

namespace {

std::optional<std::vector<tcp::endpoint>> getaddrinfo_lookup(const std::string& host_and_port) {
  // The last colon is the split point, so a host with colons of its own keeps them. Text without a
  // colon counts as a lookup error.
  const size_t colon = host_and_port.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string host = host_and_port.substr(0, colon);
  const std::string port = host_and_port.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  // The port must be digits, so no service name is looked up. Families for which this machine has
  // no configured address are left out.
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return std::nullopt;
  std::vector<tcp::endpoint> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    tcp::endpoint ep;
    // Keeps the copy below inside the endpoint's own storage.
    if (ai->ai_addrlen > ep.capacity()) continue;
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(found);
  // May be empty when no entry was usable. That differs from nullopt here, but lead_lookup ends
  // with an empty list either way.
  return out;
}

// Keeps no state, so one instance can serve lookups that overlap; each job owns its copy of the
// text.
class OsSystemLookup final : public SystemLookup {
 public:
  rt::Task<std::optional<std::vector<tcp::endpoint>>> lookup(std::string host_and_port) override {
    // The blocking call runs on the blocking-work threads; abandoning the
    // wait leaves it to finish there and drops its answer. The job is a
    // named object: a lambda temporary inside the co_await expression is
    // not moved correctly by this compiler's coroutine lowering.
    auto job = [text = std::move(host_and_port)] { return getaddrinfo_lookup(text); };
    auto answer = co_await core::engine_runtime().run_blocking(std::move(job));
    co_return answer;
  }
};

}  // namespace

// Holds no value: the operating system's lookup stays outside the engine's
// state.
SystemLookup& os_system_lookup() {
  // Created once on first use and not deleted, so a lookup still running at process exit does not
  // lose it.
  static auto* lookup = new OsSystemLookup;
  return *lookup;
}

// ---- Pending resolutions and the registry ------------------------------------

PendingResolution::State PendingResolution::read() const {
  // The copy is made under the mutex, so value and closed belong to the same moment and the reader
  // can use the list without the lock.
  std::lock_guard lock(mutex_);
  return state_;
}

rt::Task<void> PendingResolution::changed() { return notify_.notified(); }

// The first value stays: a second publish, or one after close, changes nothing and wakes nobody.
// Waiters are notified after the mutex is released, so they do not wake up only to block on it.
void PendingResolution::publish(AddressList value) {
  {
    std::lock_guard lock(mutex_);
    if (state_.value || state_.closed) return;
    state_.value = std::move(value);
  }
  notify_.notify_all();
}

// Leaves a published value in place, so a follower that reads after the close still gets it.
void PendingResolution::close() {
  {
    std::lock_guard lock(mutex_);
    if (state_.closed) return;
    state_.closed = true;
  }
  notify_.notify_all();
}

// The source ends up with a null pending_, so its destructor's finish() does nothing and the
// resolution is ended by the new owner alone.
ResolutionLeader::ResolutionLeader(ResolutionLeader&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      key_(std::move(other.key_)),
      pending_(std::move(other.pending_)) {}

ResolutionLeader& ResolutionLeader::operator=(ResolutionLeader&& other) noexcept {
  if (this != &other) {
    // Ends whatever this object was leading before it takes over the other; followers of the old
    // resolution see it closed.
    finish();
    registry_ = std::exchange(other.registry_, nullptr);
    key_ = std::move(other.key_);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

ResolutionLeader::~ResolutionLeader() { finish(); }

void ResolutionLeader::publish(AddressList value) {
  if (!pending_) return;
  // The value goes in before finish() closes the channel. finish() also clears pending_, so a
  // second publish returns at the top.
  pending_->publish(std::move(value));
  finish();
}

void ResolutionLeader::finish() {
  if (!pending_) return;
  // The key must go before the close. A follower woken by a close without a value calls join()
  // again; were the key still there, it would get the same closed resolution back and loop.
  if (registry_) registry_->remove(key_, pending_.get());
  pending_->close();
  pending_.reset();
  registry_ = nullptr;
}

// Search and insertion share one lock, so of several callers with the same new key exactly one
// receives a leader. The others get the same pending object and an empty leader.
InflightRegistry::Joined InflightRegistry::join(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) return {it->second, {}};
  auto pending = std::make_shared<PendingResolution>();
  auto [it, inserted] = entries_.emplace(std::string(key), pending);
  // The leader keeps a plain pointer to this registry, which must therefore outlive it.
  return {pending, ResolutionLeader(this, it->first, pending)};
}

void InflightRegistry::remove(const std::string& key, const PendingResolution* pending) {
  std::shared_ptr<PendingResolution> removed;  // released after the mutex
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // Comparing the pointer as well as the key means a leader can remove only its own resolution,
  // not a newer one registered under the same text.
  if (it != entries_.end() && it->second.get() == pending) {
    removed = std::move(it->second);
    entries_.erase(it);
  }
}

size_t InflightRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

InflightRegistry& inflight_registry() { return learned_state().inflight_lookups; }

// ---- Lookup limiter ------------------------------------------------------------

LookupLimiter::Slot& LookupLimiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // A place already held goes back before the other one is taken over, so the running count
    // stays right.
    release();
    limiter_ = std::exchange(other.limiter_, nullptr);
  }
  return *this;
}

void LookupLimiter::Slot::release() {
  // Clearing the pointer first makes a repeated release harmless: lead_lookup releases by hand,
  // and the destructor then finds null.
  if (auto* limiter = std::exchange(limiter_, nullptr)) limiter->give_back();
}

uint64_t LookupLimiter::limit() const { return core::is_mobile() ? kMobileLimit : kLimit; }

uint64_t LookupLimiter::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// Being woken is no promise of a place, hence the loop. With a limit of 8 and 8 running, one
// give_back() lowers the count to 7 and wakes every waiter; the first to lock takes it back to 8,
// and the rest register again.
rt::Task<LookupLimiter::Slot> LookupLimiter::acquire() {
  for (;;) {
    const uint64_t limit_now = limit();
    // Optional because the wait has to be created inside the locked block but awaited outside it.
    std::optional<rt::Task<void>> wake;
    {
      std::lock_guard lock(mutex_);
      if (running_ < limit_now) {
        ++running_;
        co_return Slot(this);
      }
      wake.emplace(notify_.notified());  // registered before the mutex is released
    }
    co_await std::move(*wake);
  }
}

void LookupLimiter::give_back() {
  {
    std::lock_guard lock(mutex_);
    // After reset() has set the count to 0, slots handed out earlier still come back. Without the
    // test the unsigned count would wrap to its maximum and acquire() would block.
    if (running_ > 0) --running_;
  }
  notify_.notify_all();
}

void LookupLimiter::reset() {
  {
    std::lock_guard lock(mutex_);
    running_ = 0;
  }
  notify_.notify_all();
}

LookupLimiter& lookup_limiter() { return learned_state().lookup_limiter; }

// ---- Cache ------------------------------------------------------------------------

std::optional<AddressList> ResolverCache::lookup(std::string_view host, uint64_t generation,
                                                 Clock::time_point now) const {
  // A shared lock lets readers run side by side. Stale entries are only skipped here; erasing them
  // takes the exclusive lock, which store() holds.
  std::shared_lock lock(mutex_);
  auto it = entries_.find(host);
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  // The expiry moment itself is already too late: an entry stored at second 100 is served at 159
  // but not at 160. A generation that differs in either direction is a miss.
  if (e.generation != generation || now >= e.expires || e.addresses.empty()) return std::nullopt;
  return e.addresses;
}

void ResolverCache::store(const std::string& host, AddressList addresses, uint64_t generation,
                          Clock::time_point now) {
  std::unique_lock lock(mutex_);
  // A lookup that began before a network change finishes with the older
  // generation: it drops only what is older than itself, and never replaces
  // a newer network's answer.
  std::erase_if(entries_, [&](const auto& kv) {
    return kv.second.generation < generation || now >= kv.second.expires;
  });
  // With generation 5 stored and a generation 4 lookup finishing, the erase keeps the unexpired 5
  // and this line returns. An equal generation falls through, and its 60 s start again.
  if (auto it = entries_.find(host); it != entries_.end() && it->second.generation > generation) return;
  entries_.insert_or_assign(host, Entry{std::move(addresses), now + kTtl, generation});
}

void ResolverCache::clear() {
  std::unique_lock lock(mutex_);
  entries_.clear();
}

size_t ResolverCache::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

ResolverCache& resolver_cache() { return learned_state().resolver_cache; }

// ---- Resolver ------------------------------------------------------------------------

AddressList merge_addresses_by_family(AddressList ipv6, AddressList ipv4) {
  AddressList& first = ipv6_only_network() ? ipv6 : ipv4;
  AddressList& second = ipv6_only_network() ? ipv4 : ipv6;
  first.insert(first.end(), second.begin(), second.end());
  return core::order_addresses_by_family(std::move(first));
}

namespace {

// Returns a view into the caller's text, so that text must outlive it. Brackets are stripped at
// both ends whether or not they pair up.
std::string_view normalise_host(std::string_view host) {
  host = core::trim_white_space(host);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == '[') host.remove_suffix(1);
  while (!host.empty() && host.front() == ']') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

// Ports dropped, repeats dropped, families apart, each in answer order.
AddressList addresses_of_answer(const std::vector<tcp::endpoint>& answer) {
  AddressList v6;
  AddressList v4;
  for (const tcp::endpoint& ep : answer) {
    const address a = ep.address();
    AddressList& list = a.is_v6() ? v6 : v4;
    if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
  }
  return merge_addresses_by_family(std::move(v6), std::move(v4));
}

rt::Err<ResolveError> resolution_failed(std::string_view host) {
  return rt::err(ResolveError::resolution_failed(fmt::format("system resolution failed for {}", host)));
}

}  // namespace

SystemResolver::SystemResolver(ResolverParts parts) : parts_(std::move(parts)) {}

// Cache reads and writes both take their time from here, so expiries are compared on one clock,
// including an injected one.
ResolverCache::Clock::time_point SystemResolver::now() const {
  return parts_.clock ? parts_.clock() : ResolverCache::Clock::now();
}

rt::Task<rt::Result<AddressList, ResolveError>> SystemResolver::resolve(std::string host_text) {
  const std::string host(normalise_host(host_text));
  if (host.empty()) co_return rt::err(ResolveError::invalid_target("empty domain name"));
  // A literal touches neither cache, registry nor limiter.
  if (auto literal = parse_ip_literal(host)) co_return core::order_addresses_by_family({*literal});

  // Read once and kept to the end: if the network changes during the lookup, the answer is stored
  // under the old generation, where later resolves do not match it.
  const uint64_t generation = core::read_network_generation();
  if (auto cached = parts_.cache->lookup(host, generation, now()))
    co_return core::order_addresses_by_family(std::move(*cached));

  const std::string key = fmt::format("sys:{}:{}", generation, host);
  // Comes round again only when a leader vanished without a value. The first follower to rejoin
  // becomes the new leader and the others follow it.
  for (;;) {
    InflightRegistry::Joined joined = parts_.registry->join(key);
    if (joined.leader) {
      // The leader moves into the lookup's coroutine, so dropping that coroutine at any wait
      // destroys it and releases the followers.
      AddressList list = co_await lead_lookup(host, generation, std::move(joined.leader));
      if (list.empty()) co_return resolution_failed(host);
      co_return core::order_addresses_by_family(std::move(list));
    }
    // Follower: read, and wait for a change until a value or the close.
    for (;;) {
      auto change = joined.pending->changed();
      PendingResolution::State state = joined.pending->read();
      // Tested before closed, because a leader that publishes also closes at once and a follower
      // often sees both set.
      if (state.value) {
        // An empty list is how a leader passes on its failure; followers fail with it and do not
        // look up again.
        if (state.value->empty()) co_return resolution_failed(host);
        co_return core::order_addresses_by_family(std::move(*state.value));
      }
      if (state.closed) break;  // the leader was abandoned: follow or lead anew
      co_await std::move(change);
    }
  }
}

// Lookup error, timeout and an answer without usable addresses all come back as an empty list, for
// resolve() to turn into an error.
rt::Task<AddressList> SystemResolver::lead_lookup(std::string host, uint64_t generation,
                                                  ResolutionLeader leader) {
  // The wait for a place lies outside the deadline, which starts only once the slot is held.
  LookupLimiter::Slot slot = co_await parts_.limiter->acquire();
  // Only completes the "host:port" text; addresses_of_answer drops the port again.
  const uint16_t port = core::tls_enabled() ? 443 : 80;
  SystemLookup* lookup = parts_.lookup != nullptr ? parts_.lookup : &os_system_lookup();
  auto answer =
      co_await rt::timeout(parts_.lookup_deadline, lookup->lookup(fmt::format("{}:{}", host, port)));
  AddressList list;
  // The first test rules out a timeout, the second a lookup error.
  if (answer.ok() && answer.value()) list = addresses_of_answer(*answer.value());
  // Failures are not cached, so the next resolve tries again.
  if (!list.empty()) {
    parts_.cache->store(host, list, generation, now());
    core::log_debug("System resolver '{}' -> {} IPs (gen={})", core::escape_log_text(host), list.size(),
                    generation);
  }
  slot.release();
  // Published even when empty; otherwise followers would see a bare close and lead the same
  // failing lookup one after another.
  leader.publish(list);
  co_return list;
}

SystemResolver& engine_system_resolver() { return learned_state().resolver; }

rt::Task<rt::Result<AddressList, ResolveError>> system_resolve(std::string host) {
  return engine_system_resolver().resolve(std::move(host));
}

rt::Task<rt::Result<tcp::endpoint, ResolveError>> resolve_target_address(std::string endpoint) {
  auto parsed = parse_target_address(endpoint);
  if (!parsed.ok()) co_return rt::err(std::move(parsed).error());
  // A view into parsed, which stays in this coroutine's frame and so remains valid across the wait
  // below.
  std::string_view host = parsed->host;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (auto literal = parse_ip_literal(host)) co_return tcp::endpoint(*literal, parsed->port);
  auto resolved = co_await system_resolve(std::string(host));
  if (!resolved.ok()) co_return rt::err(std::move(resolved).error());
  // Guards the front() call below against an empty list.
  if (resolved->empty()) co_return rt::err(ResolveError::no_addresses(std::string(host)));
  co_return tcp::endpoint(resolved->front(), parsed->port);
}

}  // namespace zelpor::net
