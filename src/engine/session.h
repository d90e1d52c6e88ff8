// The proxy session lifecycle of the embedding interface: starting an
// MTProto or SOCKS5 session, stopping it, and acting on a running one.
// Every call holds the active-session lock for its whole run, so they never
// overlap; a start call blocks until the new listener reports its bind.
#pragma once

#include <cstdint>

#include "engine/c_api.h"

// Starts an MTProto session on bind:port. `unused` is ignored; a secret of
// exactly 32 hex digits replaces the stored one. Returns 0, -3 (address in
// use), -4 (permission denied) or -5 (any other failure).
ZELPOR_API int StartProxy(const char* bind, uint16_t port, const char* unused,
                          const char* secret, int verbose);
// Starts a SOCKS5 session on bind:port; results as for StartProxy.
ZELPOR_API int StartSocks5Proxy(const char* bind, uint16_t port, int verbose);
// Stops the running session; without one it does nothing. Always 0.
ZELPOR_API int StopProxy();
// Ends every client session of the running session; the listener stays.
ZELPOR_API void SuspendNetworkSockets();
// Tops up the standby sockets of the running session.
ZELPOR_API void RefreshActiveSession();
