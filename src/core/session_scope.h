// The shared, swappable cancellation token of a proxy session's client
// sessions. It is always a child of the session's shutdown token; renewing
// it ends every client that exists at that moment while the listener keeps
// accepting new ones under the fresh token.
#pragma once

#include <shared_mutex>

#include "runtime/cancel.h"

namespace zelpor::core {

class SessionScope {
 public:
  explicit SessionScope(rt::CancellationToken shutdown);

  // A child of the current token (taken under the read lock): the token of
  // one client session accepted now.
  rt::CancellationToken client_token() const;
  // The current token itself.
  rt::CancellationToken current_token() const;
  // Replaces the token with a fresh child of the shutdown token under the
  // write lock, then cancels the old one.
  void renew();

 private:
  const rt::CancellationToken shutdown_;
  mutable std::shared_mutex mutex_;
  rt::CancellationToken token_;
};

}  // namespace zelpor::core
