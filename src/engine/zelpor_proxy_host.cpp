// The command-line engine.
int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 0;
}
