// Starting a helper process (a relay, a TLS server) for a test. The helper
// ends with the test process, however that ends.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zelpor::test {

// Runs argv (argv[0] searched on PATH) with its standard output on out_fd
// and its standard error on err_fd (-1 keeps the test's own). Pass
// descriptors opened with O_CLOEXEC so that the helper keeps only these.
inline pid_t spawn_tied_to_test(std::vector<std::string> argv, int out_fd, int err_fd = -1) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    if (out_fd >= 0) dup2(out_fd, STDOUT_FILENO);
    if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

}  // namespace zelpor::test
