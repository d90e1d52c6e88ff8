// The session calls of the embedding interface (C calling convention):
// start, stop, suspend and refresh.
#pragma once

#include <cstdint>

#include "engine/c_api.h"

// Starts an MTProto session on bind:port. `unused` is ignored; a secret of
// exactly 32 hex digits replaces the stored one, anything else is ignored.
// Returns 0, -3 (address in use), -4 (permission denied) or -5 (any other
// failure, with the reason in GetLastError).
ZELPOR_API int StartProxy(const char* bind, uint16_t port, const char* unused, const char* secret,
                          int verbose);
// Starts a SOCKS5 session on bind:port; results as for StartProxy.
ZELPOR_API int StartSocks5Proxy(const char* bind, uint16_t port, int verbose);
// Stops the running session; without one it does nothing. Always 0. When it
// returns, the listening port is free.
ZELPOR_API int StopProxy(void);
// Ends every client session of the running session; the listener stays.
ZELPOR_API void SuspendNetworkSockets(void);
// Tops up the standby sockets of the running session.
ZELPOR_API void RefreshActiveSession(void);
