// The main of a program that drives the shared library and needs no main
// of its own.
#include "support/own_process.h"

int main(int argc, char** argv) { return zelpor::test::run_each_test_in_own_process(argc, argv); }
