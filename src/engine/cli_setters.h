// The functions of the embedding interface that the command line drives
// before it starts a session: configuration setters, the last-error getter
// and the string release.
#pragma once

#include "engine/api_macros.h"

ZELPOR_API void SetCacheDir(const char* path);
ZELPOR_API void SetWorkerHost(int enabled, const char* host);
ZELPOR_API void SetSocks5Credentials(const char* username, const char* password);
ZELPOR_API void SetTransportTls(int enabled);
ZELPOR_API void SetTlsRecordPadding(int enabled);
ZELPOR_API void SetClientHelloSplit(int enabled);
ZELPOR_API void SetTcpNoDelay(int enabled);
ZELPOR_API int SetPoolSize(int pool_size);
ZELPOR_API int SetMtprotoStandbyPerActiveSlot(int count);
ZELPOR_API void SetSocks5Optimistic(int enabled);
ZELPOR_API void SetRouteIntent(int mode);
ZELPOR_API void SetSocks5UplinkMode(int mode);
ZELPOR_API char* GetLastError();
ZELPOR_API void FreeEngineString(char* text);
