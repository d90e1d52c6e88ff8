// A network profile the tests steer: mobile flag, transport TLS, family
// preference and establishment limits. Installed for the life of the object.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "net/environment.h"

namespace zelpor::net::nettest {

// Supplies profile values that a test can change while other threads read them. The constructor
// installs the object as the profile source and the destructor sets the source to null, so the
// lifetimes of two objects must not overlap: the end of either would remove the source. Flags and
// limits are atomics read at each call, and a mutex guards the preference string.
class FakeProfile final : public ProfileSource {
 public:
  FakeProfile() { set_profile_source(this); }
  ~FakeProfile() override { set_profile_source(nullptr); }

  std::atomic<bool> mobile{false};
  std::atomic<bool> tls{false};
  std::atomic<uint64_t> max_establishment{10};
  std::atomic<uint64_t> max_background{6};

  void set_family_preference(std::string preference) {
    std::lock_guard lock(mutex_);
    preference_ = std::move(preference);
  }

  bool is_mobile() const override { return mobile; }
  // The argument is ignored: the same two limits apply whichever value is passed.
  DialLimits global_establishment_budget(bool) const override { return {max_establishment, max_background}; }
  bool tls_enabled() const override { return tls; }
  std::vector<boost::asio::ip::address> order_addresses_by_family(
      std::vector<boost::asio::ip::address> list) const override {
    std::lock_guard lock(mutex_);
    if (preference_ == "IPV4_ONLY") {
      std::erase_if(list, [](const auto& a) { return !a.is_v4(); });
    } else if (preference_ == "IPV6_FIRST") {
      // The stable partition keeps the order within each family. A preference other than these two
      // leaves the list as it came.
      std::stable_partition(list.begin(), list.end(), [](const auto& a) { return a.is_v6(); });
    }
    return list;
  }

 private:
  mutable std::mutex mutex_;
  std::string preference_ = "IPV4_ONLY";
};

}  // namespace zelpor::net::nettest
