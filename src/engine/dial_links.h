// Connects the uplink dials to the network-intelligence services: candidate
// ranking, route scores, recovery, node telemetry and the TLS profile
// rotation. Called once when the engine starts.
#pragma once

namespace zelpor::engine {

void install_dial_reports();

}  // namespace zelpor::engine
