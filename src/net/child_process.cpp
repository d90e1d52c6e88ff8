/*
 * Finds a helper program and runs it once from a coroutine, returning what it wrote to standard
 * output. run_program has spawn_child start the process with a pipe, puts the pid into a Child,
 * and races read_until_exit against the deadline. If the process was not reaped on the way,
 * Child's destructor kills its group and waits for it. That kill relies on spawn_child giving the
 * child a group whose id is its pid.
 */
#include "net/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/time.h"

extern char** environ;

namespace zelpor::net {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";
constexpr std::size_t kKeptOutputBytes = 65536;
constexpr std::string_view kNumericLocale = "LC_ALL=C";
// A program may close its output before it exits, so the exit is polled between sleeps, which
// leaves the thread free for other coroutines.
constexpr auto kExitPollPeriod = std::chrono::milliseconds(2);

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The engine's environment with LC_ALL replaced.
std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // Dropping the old entry leaves one LC_ALL instead of two conflicting ones. LC_ALL overrides
    // LANG and the other LC_ variables, so those may stay.
    if (std::string_view(*entry).starts_with("LC_ALL=")) continue;
    out.emplace_back(*entry);
  }
  out.emplace_back(kNumericLocale);
  return out;
}

// The pointers borrow from texts, which must stay alive and unchanged while they are used. The
// closing null marks the end of argv and envp for posix_spawn.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// A started child in its own process group. Unless it was reaped after
// exiting on its own, dropping it kills the group and reaps the child, so
// no child outlives its run and none is left a zombie.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // Once reaped, the pid may be reused by an unrelated process, so it must not be signalled.
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // True once the child has exited (and is reaped); a child that cannot be
  // waited for (its exit is reaped elsewhere) counts as exited.
  bool try_reap() {
    for (;;) {
      const pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
      if (done == pid_ || (done < 0 && errno == ECHILD)) {
        reaped_ = true;
        return true;
      }
      if (done < 0 && errno == EINTR) continue;
      return false;
    }
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Standard output to its end, then the child's exit.
rt::Task<std::string> read_until_exit(asio::posix::stream_descriptor& output, Child& child) {
  std::string kept;
  char buffer[4096];
  for (;;) {
    auto [ec, n] = co_await output.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    co_await rt::unwind_if_cancelled(ec);
    // Output past the cap is still read, or the program could block on a full pipe and not exit.
    // With 65000 bytes kept and 4096 read, 536 are appended.
    if (n > 0 && kept.size() < kKeptOutputBytes)
      kept.append(buffer, std::min(n, kKeptOutputBytes - kept.size()));
    if (ec) break;  // end of output (or a read error: nothing more comes)
  }
  while (!child.try_reap()) co_await rt::sleep_for(kExitPollPeriod);
  co_return kept;
}

struct Spawned {
  pid_t pid = -1;
  int output = -1;  // read end of the child's standard output
};

std::optional<Spawned> spawn_child(const std::string& path, std::vector<std::string> arguments) {
  int pipe_fds[2];
  // Close-on-exec keeps the pipe out of other programs started meanwhile, whose copy of the write
  // end would hold back end of file. The dup2 below yields a standard output without that flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  // Blocked and ignored signals survive exec, so both are reset; otherwise the helper would
  // inherit the engine's settings.
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  arguments.insert(arguments.begin(), path);
  std::vector<char*> argv = pointers_to(arguments);
  std::vector<std::string> environment = child_environment();
  std::vector<char*> envp = pointers_to(environment);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  // The parent's write end is closed next, on success and failure alike: while it stayed open, the
  // reader would not see end of file.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  if (failed != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  return Spawned{pid, pipe_fds[0]};
}

}  // namespace

std::optional<std::string> find_program(std::string_view name) {
  const char* path_variable = std::getenv("PATH");
  std::string_view search =
      path_variable != nullptr && *path_variable != '\0' ? path_variable : kDefaultSearchPath;
  while (true) {
    // With PATH "bin:/usr/bin/" and the name "ping", the relative "bin" is skipped and
    // "/usr/bin/ping" is tried. The last entry has no colon, so substr takes the whole rest.
    const size_t colon = search.find(':');
    const std::string_view directory = search.substr(0, colon);
    if (directory.starts_with('/')) {
      std::string candidate(directory);
      if (!candidate.ends_with('/')) candidate += '/';
      candidate += name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search.remove_prefix(colon + 1);
  }
}

rt::Task<std::optional<std::string>> run_program(std::string path, std::vector<std::string> arguments,
                                                 Clock::duration limit) {
  // Taken first, so the time spent starting the program counts against the limit.
  const Clock::time_point deadline = Clock::now() + limit;
  if (!path.starts_with('/')) co_return std::nullopt;
  const std::optional<Spawned> spawned = spawn_child(path, std::move(arguments));
  if (!spawned) co_return std::nullopt;
  // Child takes charge of the pid at once, so the early returns below also kill and reap the
  // process.
  Child child(spawned->pid);
  asio::posix::stream_descriptor output(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  output.assign(spawned->output, ec);
  if (ec) {
    ::close(spawned->output);
    co_return std::nullopt;
  }
  auto run = read_until_exit(output, child);
  auto finished = co_await rt::timeout_at(deadline, std::move(run));
  if (!finished) co_return std::nullopt;  // `child` kills the group and reaps it
  co_return std::move(finished).value();
}

}  // namespace zelpor::net
