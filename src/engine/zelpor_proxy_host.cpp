// The command-line engine.
#include <csignal>

#include "engine/cli.h"

int main(int argc, char** argv) {
  // A closed standard-error pipe must not end the engine on its next log
  // line; socket writes never raise the signal either way.
  std::signal(SIGPIPE, SIG_IGN);
  return zelpor::engine::cli_main(argc, argv);
}
