/*
 * Checks the size of the engine runtime's thread pool from outside, by running a helper program
 * and reading what it prints. A separate process gives each test a freshly built runtime and lets
 * taskset limit its processors.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "runtime/runtime.h"

namespace {

struct ProbeOutput {
  std::string stdout_text;
  std::string stderr_text;
};

// The prefix is put directly in front of the program path, so it needs its own trailing space.
// popen passes on stdout alone, so stderr goes through a file. If popen fails, both texts stay
// empty and the caller's comparisons fail.
ProbeOutput run_probe(const std::string& prefix) {
  // One file per test: CTest may run the tests of this file at once.
  std::string err_path = ::testing::TempDir() + "engine_runtime_probe." +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".err";
  std::string command = fmt::format("{}{} 2>{}", prefix, ZELPOR_ENGINE_RUNTIME_PROBE, err_path);
  ProbeOutput out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 256> buf;
  while (fgets(buf.data(), buf.size(), pipe)) out.stdout_text += buf.data();
  // pclose waits for the command to end, so the error file is complete when it is read below.
  pclose(pipe);
  if (FILE* err = fopen(err_path.c_str(), "r")) {
    while (fgets(buf.data(), buf.size(), err)) out.stderr_text += buf.data();
    fclose(err);
  }
  return out;
}

TEST(EngineRuntime, TwoProcessorsStillGetFourWorkers) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs processors 0 and 1";
  auto out = run_probe("taskset -c 0,1 ");
  EXPECT_EQ(out.stdout_text, "zelpor-rt threads: 4\n");
  EXPECT_EQ(out.stderr_text, "Engine runtime: 4 worker threads (2 processors detected)\n");
}

TEST(EngineRuntime, WorkersFollowTheProcessorCount) {
  // The probe inherits this process's processor affinity, so both should detect the same count.
  // When detection fails, the start-up line is expected to name 4.
  auto detected = zelpor::rt::detect_processor_count();
  unsigned workers = zelpor::rt::clamp_worker_count(detected);
  auto out = run_probe("");
  EXPECT_EQ(out.stdout_text, fmt::format("zelpor-rt threads: {}\n", workers));
  EXPECT_EQ(out.stderr_text, fmt::format("Engine runtime: {} worker threads ({} processors detected)\n",
                                         workers, detected.value_or(4)));
}

}  // namespace
