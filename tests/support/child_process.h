// A child process with its standard output and standard error captured,
// for tests that drive the built engine from outside.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zelpor::test {

// The path of the running test program, to start a fresh process of it.
inline std::string own_program_path() {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
  return self;
}

// Whether the child gets a standard-error stream at all.
enum class ChildStderr { Captured, Closed };

class ChildProcess {
 public:
  // Starts argv[0] (a path) with the given arguments; `prefix` runs it
  // through a wrapper such as setpriv or prlimit (its argv[0] is a path too).
  explicit ChildProcess(std::vector<std::string> argv, ChildStderr stderr_mode = ChildStderr::Captured) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // The child ends with its test however the test ends (the signal
      // follows the thread that forked, so start children from the main one).
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      dup2(out[1], STDOUT_FILENO);
      if (stderr_mode == ChildStderr::Captured) {
        dup2(err[1], STDERR_FILENO);
      } else {
        close(STDERR_FILENO);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~ChildProcess() {
    kill_and_wait();
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Reads until the process exits (or the limit passes); its exit code, or
  // nullopt when it did not exit in time.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      if (!pump(deadline)) return std::nullopt;
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Reads until standard output holds a full line; false on time-out or end.
  bool wait_stdout_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_for([&] { return out_.find('\n') != std::string::npos; }, limit);
  }
  // Reads until standard output contains `text`.
  bool wait_stdout(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_for([&] { return out_.find(text) != std::string::npos; }, limit);
  }
  // Reads until standard error contains `text`.
  bool wait_stderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_for([&] { return err_.find(text) != std::string::npos; }, limit);
  }
  // Reads whatever arrives during `period`.
  void drain_for(std::chrono::milliseconds period) {
    const auto deadline = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < deadline && pump(deadline)) {
    }
  }

  void kill_and_wait() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  template <class Pred>
  bool wait_for(Pred done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (out_fd_ < 0 && err_fd_ < 0) return done();
      if (!pump(deadline)) return done();
    }
    return true;
  }

  // One poll round; false when the deadline passed.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n == 0) return false;
    if (n < 0) return true;
    read_ready(fds[0], out_fd_, out_);
    read_ready(fds[1], err_fd_, err_);
    return true;
  }
  static void read_ready(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else {
      close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace zelpor::test
