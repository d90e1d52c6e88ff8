// Stand-ins for embedding-interface setters and getters that the command
// line drives and that are built elsewhere: each only stores its value.
// Delete this file once the real setters are linked in.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/state.h"
#include "engine/c_api.h"
#include "engine/utf8_text.h"

namespace {

struct StoredSettings {
  std::mutex mutex;
  std::string cache_dir;
  int worker_enabled = 1;
  std::string worker;
  int transport_tls = 0;
  int tls_record_padding = 1;
  int client_hello_split = 1;
  int tcp_nodelay = 0;
  int pool_size = 0;
  int standby = 2;
  int socks5_optimistic = 1;
  int route_intent = 0;
  int socks5_uplink_mode = 0;
};

StoredSettings& stored() {
  static StoredSettings* settings = new StoredSettings;
  return *settings;
}

template <class F>
void store(F&& f) {
  auto& s = stored();
  std::lock_guard lock(s.mutex);
  f(s);
}

}  // namespace

void SetCacheDir(const char* path) {
  store([&](StoredSettings& s) { s.cache_dir = zelpor::engine::c_text(path); });
}
void SetWorkerHost(int enabled, const char* host) {
  store([&](StoredSettings& s) {
    s.worker_enabled = enabled;
    s.worker = zelpor::engine::c_text(host);
  });
}
void SetSocks5Credentials(const char* username, const char* password) {
  zelpor::core::socks5_credentials().set(
      {zelpor::engine::c_text(username), zelpor::engine::c_text(password)});
}
void SetTransportTls(int enabled) { store([&](StoredSettings& s) { s.transport_tls = enabled; }); }
void SetTlsRecordPadding(int enabled) {
  store([&](StoredSettings& s) { s.tls_record_padding = enabled; });
}
void SetClientHelloSplit(int enabled) {
  store([&](StoredSettings& s) { s.client_hello_split = enabled; });
}
void SetTcpNoDelay(int enabled) { store([&](StoredSettings& s) { s.tcp_nodelay = enabled; }); }
int SetPoolSize(int pool_size) {
  store([&](StoredSettings& s) { s.pool_size = pool_size; });
  return pool_size;
}
int SetMtprotoStandbyPerActiveSlot(int count) {
  store([&](StoredSettings& s) { s.standby = count; });
  return count;
}
void SetSocks5Optimistic(int enabled) {
  store([&](StoredSettings& s) { s.socks5_optimistic = enabled; });
}
void SetRouteIntent(int mode) { store([&](StoredSettings& s) { s.route_intent = mode; }); }
void SetSocks5UplinkMode(int mode) {
  store([&](StoredSettings& s) { s.socks5_uplink_mode = mode; });
}

char* GetLastError() {
  const std::string text = zelpor::core::last_error().get().value_or("");
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}
void FreeEngineString(char* text) { std::free(text); }
