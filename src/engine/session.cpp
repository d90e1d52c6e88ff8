#include "engine/session.h"

#include "core/state.h"

// The listeners run on the engine runtime, which is not linked in yet: a
// start reports a failure until then.
int StartProxy(const char*, uint16_t, const char*, const char*, int) {
  zelpor::core::last_error().set("MTProto listener is not available in this build");
  return -5;
}
int StartSocks5Proxy(const char*, uint16_t, int) {
  zelpor::core::last_error().set("SOCKS5 listener is not available in this build");
  return -5;
}
int StopProxy() { return 0; }
void SuspendNetworkSockets() {}
void RefreshActiveSession() {}
