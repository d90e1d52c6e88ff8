// The embedding interface: functions with the C calling convention through
// which a front end configures the engine and reads its state back.
//
// Conventions of every function here:
// - integers and flags are 32-bit `int` (a flag is true for any non-zero
//   value), generations are 64-bit;
// - a text argument is a NUL-terminated byte string copied before the call
//   returns; a null pointer reads as the empty text and invalid UTF-8 is
//   replaced by U+FFFD, never refused;
// - every returned text is a fresh allocation, never null, that the caller
//   releases exactly once with FreeEngineString.
#pragma once

#include <cstdint>

#define ZELPOR_API extern "C" __attribute__((visibility("default")))

// ---- Configuration setters ----------------------------------------------

// Setters that bump the configuration generation.
ZELPOR_API void SetTransportTls(int enabled);
ZELPOR_API void SetWorkerHost(int enabled, const char* host);
ZELPOR_API void SetCacheDir(const char* path);
ZELPOR_API void SetSocks5UplinkMode(int mode);
ZELPOR_API void SetClientHelloSplit(int enabled);
ZELPOR_API void SetTlsRecordPadding(int enabled);
ZELPOR_API void SetRouteIntent(int mode);
ZELPOR_API void SetRouteIntentWithGeneration(int mode, int64_t generation, int flag);
ZELPOR_API void SetRouteTrustPolicy(int is_private, int allow_public_fallback);
// 1 when the domain became the DC target's active domain, 0 when refused
// (dc outside 1..5, blank domain).
ZELPOR_API int PromoteMtprotoAnycastCandidate(int dc, int is_media, const char* domain);
// 0, or -1 for a null or empty text or a refused profile.
ZELPOR_API int SetAwgConfig(const char* ini_text);
ZELPOR_API void SetAwgConfigParams(const char* endpoint, const char* private_key, const char* public_key,
                                   const char* peer_public_key, const char* ipv4_address, int jc, int jmin,
                                   int jmax, int s1, int s2, int h1, int h2, int h3, int h4);
ZELPOR_API void ApplyAwgWarpPreset(void);

// Setters that store without a bump.
ZELPOR_API void SetMtprotoSecret(const char* secret_hex);
ZELPOR_API void SetSocks5Credentials(const char* username, const char* password);
ZELPOR_API void SetSocks5Optimistic(int enabled);
ZELPOR_API void SetTcpNoDelay(int enabled);
// On by default: quiet TLS 1.3 tunnels of the next dials seal and open their
// records in the engine; off, the TLS library keeps every connection.
ZELPOR_API void SetTlsRecordTakeOver(int enabled);
ZELPOR_API bool SetMobileConnectLimiter(int enabled);
ZELPOR_API void SetIpv6OnlyNetwork(int ipv6_only);
ZELPOR_API void SetSocketProtectCallback(int (*callback)(int socket_fd));
ZELPOR_API int SetMtprotoStandbyPerActiveSlot(int count);
ZELPOR_API int SetPoolSize(int pool_size);
ZELPOR_API int SetSocketBufferMax(int max_bytes);
ZELPOR_API int SetSocketBufferSizes(int recv_bytes, int send_bytes);
ZELPOR_API void SetBatteryQoSLevel(int level);
ZELPOR_API void SetAwgPersistentKeepalive(int seconds);
ZELPOR_API int SetVpnUplinkMode(int mode);
// 0, also when the profile was refused for an older generation; -1 when the
// document cannot be read.
ZELPOR_API int SetNetworkProfileJson(const char* profile_json);
ZELPOR_API void SetNetworkGeneration(int64_t generation);
ZELPOR_API void SetCellularTransport(int cellular);
ZELPOR_API int RefreshRouteSupervisor(const char* reason);
ZELPOR_API void ResetRouteSupervisor(void);
ZELPOR_API void ResetNetworkSocketsExternal(void);

// ---- Getters, status calls and string release -----------------------------

ZELPOR_API void FreeEngineString(char* text);

ZELPOR_API int GetTransportTls(void);
ZELPOR_API int GetClientHelloSplit(void);
ZELPOR_API int GetTlsRecordPadding(void);
ZELPOR_API int GetMobileConnectLimiter(void);
ZELPOR_API int GetSocks5Optimistic(void);
ZELPOR_API int GetSocks5UplinkMode(void);
ZELPOR_API int GetRouteStageCode(void);
ZELPOR_API uint64_t GetRouteSupervisorGeneration(void);
// 0 after writing both sizes; -1, writing nothing, when either pointer is null.
ZELPOR_API int GetSocketBufferOsSizes(int* recv_bytes, int* send_bytes);

ZELPOR_API char* GetMtprotoSecret(void);
ZELPOR_API char* GetLastError(void);
ZELPOR_API char* GetAwgStatusLine(void);
ZELPOR_API char* GetNetworkProfileJson(void);
ZELPOR_API char* GetTlsObservabilityJson(void);
ZELPOR_API char* GetRouteSupervisorJson(void);
ZELPOR_API char* GetNodeIndependenceJson(void);
ZELPOR_API char* GetDomainBalancerJson(void);
// Blocks the calling thread on the engine runtime: never call it from a
// task of that runtime.
ZELPOR_API char* GetDialBudgetJson(void);
ZELPOR_API char* GetSocketBufferStatusJson(void);
ZELPOR_API char* GetRuntimeInfoJson(void);
ZELPOR_API char* GetStatsJson(void);
ZELPOR_API char* GetVpnStatusJson(void);
ZELPOR_API char* GetSocks5WarmPoolJson(void);
ZELPOR_API char* GetStatusLine(void);

ZELPOR_API void ResetNetworkSocketsEmergency(void);
ZELPOR_API void ResetAwgTunnel(void);
ZELPOR_API void OnScreenWakeup(void);

// ---- Native VPN switch -----------------------------------------------------

// Starts the VPN task over the tunnel descriptor: 0, or -1 while an earlier
// task is still held. This engine has no native VPN: the task stores its
// refusal (GetVpnStatusJson, last_error) and ends at once.
ZELPOR_API int StartVpn(int tunnel_fd, int verbose);
// Stops the VPN task when one is held. Always 0.
ZELPOR_API int StopVpn(void);

// ---- Probes -------------------------------------------------------------------
// Each call runs one probe to its end on the engine runtime, blocking the
// calling thread (never call them from a task of that runtime), and
// returns a JSON document for every outcome. Hosts must be address
// literals or plain host names (letters, digits, hyphens, dots; not
// beginning with a hyphen); any other host gets the probe's failure
// without a lookup or a packet.

// {"ip","rtt_ms","success":true} or {"error","rtt_ms":-1,"success":false};
// port 443 below 1 (its low 16 bits otherwise), 2500 ms below 1.
ZELPOR_API char* ProbeTcpJson(const char* host, int port, int timeout_ms);
// {"rtt_ms","status"}: ONLINE (101, 200), RATE_LIMITED_429 or
// ERROR_UNREACHABLE (rtt_ms null); 5000 ms below 1, but the probe gives up
// after 2.5 s whatever the time-out (its HTTP client's own bound), so a
// server answering later is ERROR_UNREACHABLE. Only the status line and a
// response head of up to 64 KiB are read (a longer head is
// ERROR_UNREACHABLE), never the body.
ZELPOR_API char* ProbeHttpJson(const char* host, int timeout_ms);
// {"alive","rtt_ms","domain","ip","colo","stage","failure"}; kind 2 and 3
// the Worker ("/tcp-v2", "/apiws"), 4 a WARP endpoint, any other the
// anycast proxy domains; 2500 ms below 1, then clamped to 400..8000.
ZELPOR_API char* ProbeUplinkJson(int kind, const char* host, int timeout_ms);
// An array of {"endpoint","ip","port","rtt_ms","is_alive","stage"}, best
// first, for a comma-separated list of host:port entries probed at most 20
// at a time; 600 ms per entry below 1. The second integer changes nothing.
// A list of more than 256 entries (or 65536 bytes) is refused as a whole:
// one object with the stage ENDPOINT_LIST_TOO_LONG, nothing probed.
ZELPOR_API char* ProbeEndpointsJson(const char* list, int unused, int timeout_ms);

// ---- Snake game -----------------------------------------------------------
// The one shared game and its trainer. These return 1 when done and 0 when
// refused unless noted. A genome is 899 floats; the body is (x, y) pairs,
// head first; directions are 0 up, 1 right, 2 down, 3 left; a move's result
// is 0 moved, 1 ate, 2 died.

// 899 after copying the best genome; 0 for a null buffer or a capacity below
// 899.
ZELPOR_API int SnakeGetBestGenome(float* buffer, int capacity);
// The direction the player would take now; the game does not move.
ZELPOR_API int SnakeAiDirection(void);
// Cells written (at most `capacity`, each as two ints); 0 for a null buffer
// or a capacity of 0 or less.
ZELPOR_API int SnakeGetBody(int* buffer, int capacity);
// Writes through every non-null pointer; the generation is its low 32 bits.
ZELPOR_API int SnakeGetState(int* head_x, int* head_y, int* food_x, int* food_y, int* score, int* generation,
                             float* best_fitness, int* dead);
// 1 when leaving the board kills, 0 when the board wraps.
ZELPOR_API int SnakeGetWalls(void);
// Refused for a null array or a count below 899; the best fitness stays.
ZELPOR_API int SnakeSetBestGenome(const float* genome, int count);
// A size of 0 or less takes the default (20 wide, 30 high); boards of more
// than 600 cells are refused and the current game stays.
ZELPOR_API int SnakeNewGame(int width, int height);
ZELPOR_API int SnakeRestart(void);
ZELPOR_API int SnakeInitPopulation(int seeded);
// Clamped to [0.01, 0.3].
ZELPOR_API int SnakeSetMutationRate(float rate);
// Clamped to [20, 500]; returns the new size.
ZELPOR_API int SnakeSetPopulationSize(uint32_t count);
ZELPOR_API int SnakeSetWalls(int walls);
// One move: by the player when use_player is non-zero, else in `direction`
// (4 or more reads as up; a reversal keeps the current direction). Returns
// the move's result.
ZELPOR_API int SnakeStep(uint32_t direction, int use_player);
// Runs the count (clamped to [1, 100]) of generations on the shared game's
// board, holding the trainer for the whole run; returns the low 32 bits of
// the generation counter afterwards.
ZELPOR_API int SnakeTrain(int generations);
ZELPOR_API int SnakeEvolveOnce(void);
