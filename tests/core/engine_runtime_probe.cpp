// Test helper: builds the engine runtime and prints how many threads of
// this process carry the worker name.
#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/runtime.h"

int main() {
  zelpor::core::engine_runtime();
  int workers = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "zelpor-rt") ++workers;
    }
    closedir(dir);
  }
  std::printf("zelpor-rt threads: %d\n", workers);
  std::fflush(stdout);
  // The engine runtime is never shut down; leave without running destructors.
  std::_Exit(0);
}
