// The command-line engine.
#include "engine/cli.h"

int main(int argc, char** argv) { return zelpor::engine::cli_main(argc, argv); }
