// Captures what the process writes to standard error while it lives.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace zelpor::testing {

// Points descriptor 2 at a temporary file for the object's lifetime and puts the old descriptor
// back in the destructor, so captures must end in the reverse of the order they began.
class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/zelpor-stderr-XXXXXX";
    fd_ = mkstemp(path);
    // The name goes at once, but the file lives on until its last descriptor is closed, so no file
    // stays behind in /tmp.
    unlink(path);
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fd_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    std::string out;
    char buf[4096];
    off_t offset = 0;
    for (;;) {
      // dup2 made descriptor 2 share one file offset with fd_. pread leaves that offset alone,
      // where a plain read would move the place the next write to stderr lands.
      const ssize_t n = pread(fd_, buf, sizeof buf, offset);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      offset += n;
    }
    return out;
  }
  // Polls until the captured text contains `needle` or the limit passes.
  bool wait_for(const std::string& needle,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace zelpor::testing
