// Each test in a process of its own, for the programs that drive the shared
// library: it has no call that brings the engine back to the state it had
// at load, but a freshly loaded library is in that state. CTest already
// starts every test case as its own process; run_each_test_in_own_process
// does the same when such a program is run by hand with several tests
// selected, so a test never sees what an earlier one left.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace zelpor::test {

// Set in a process started for one test.
inline constexpr const char* kOneTestProcessVariable = "ZELPOR_TEST_ONE_PROCESS";

// Splits `--gtest_list_tests` output into full test names ("Suite.Name");
// the type and parameter comments after "  #" are left out.
inline std::vector<std::string> parse_test_list(const std::string& listing) {
  std::vector<std::string> names;
  std::string suite;
  size_t at = 0;
  while (at < listing.size()) {
    size_t end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(at, end - at);
    at = end + 1;
    if (const size_t comment = line.find("  #"); comment != std::string::npos) line.resize(comment);
    if (line.empty()) continue;
    if (line[0] != ' ') {
      suite = line;
    } else if (const size_t name = line.find_first_not_of(' '); name != std::string::npos) {
      names.push_back(suite + line.substr(name));
    }
  }
  return names;
}

// Waits for the child and tells whether it passed.
inline bool child_passed(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts this program again for one test, sharing this process's output.
inline pid_t start_one_test_process(std::vector<std::string> args, const std::string& name) {
  args.push_back("--gtest_filter=" + name);
  args.push_back("--gtest_repeat=1");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The test's process ends with this one, however this one ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    setenv(kOneTestProcessVariable, "1", 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The tests the given arguments select, as this program lists them.
inline std::vector<std::string> selected_tests(std::vector<std::string> args) {
  args.push_back("--gtest_list_tests");
  ChildProcess lister(std::move(args));
  const auto exit = lister.wait_exit(std::chrono::seconds(60));
  return exit == 0 ? parse_test_list(lister.out()) : std::vector<std::string>{};
}

// The main of a program that drives the shared library: GoogleTest's own
// run when at most one test is selected (or the tests are only listed),
// otherwise one process per selected test and per repetition, one after
// the other, and a summary of those that failed.
inline int run_each_test_in_own_process(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  args[0] = own_program_path();
  ::testing::InitGoogleTest(&argc, argv);
  if (std::getenv(kOneTestProcessVariable) != nullptr || GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  const std::vector<std::string> names = selected_tests(args);
  if (names.size() <= 1 && GTEST_FLAG_GET(repeat) == 1) return RUN_ALL_TESTS();
  std::vector<std::string> failed;
  const int repeat = GTEST_FLAG_GET(repeat);
  size_t runs = 0;
  for (int round = 0; repeat < 0 || round < repeat; ++round) {
    for (const auto& name : names) {
      std::fflush(stdout);
      ++runs;
      if (!child_passed(start_one_test_process(args, name))) failed.push_back(name);
    }
    if (!failed.empty() && GTEST_FLAG_GET(break_on_failure)) break;
  }
  std::printf("[==========] %zu runs of %zu tests, each in a process of its own; %zu failed\n", runs,
              names.size(), failed.size());
  for (const auto& name : failed) std::printf("[  FAILED  ] %s\n", name.c_str());
  return failed.empty() ? 0 : 1;
}

}  // namespace zelpor::test
