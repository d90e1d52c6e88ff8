// Connects the SOCKS5 front end's warm pools with the control layer: the
// drain of the setters and resets, and the status document. Called once at
// engine start-up.
#pragma once

namespace zelpor::engine {

void install_socks5_links();

}  // namespace zelpor::engine
