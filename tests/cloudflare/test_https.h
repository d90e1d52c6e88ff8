// A loopback HTTPS server for tests: a CA and a server certificate for
// localhost / 127.0.0.1 made with the openssl command at test time, the
// engine trusting the CA through SSL_CERT_FILE, and https_server.py.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

namespace zelpor::test {

// Owns a temporary directory and a child process, and removes both when destroyed. The
// constructor's order matters: certificates and list file must exist before the child starts, and
// url() needs the port that the child reports.
class TestHttpsServer {
 public:
  TestHttpsServer() {
    dir_ = std::filesystem::temp_directory_path() / ("cf-https-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    make_certificates();
    // Must happen before any TLS context loads its default paths. The final 1 replaces a value
    // already in the environment.
    setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    list_file_ = dir_ / "list.txt";
    set_list("");
    start_server();
  }
  ~TestHttpsServer() {
    // Besides skipping a child that never started, this keeps -1 away from kill(), where it would
    // signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waits until the child has ended, so that it is not left as a zombie and no longer uses the
      // directory removed next.
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  // The temporary stream closes at the end of the statement, so the new text is in the file before
  // the next request is made.
  void set_list(const std::string& text) const { std::ofstream(list_file_, std::ios::binary) << text; }
  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }
  // Reads the log beside the list file, list.txt.log, anew on each call; a file that does not
  // exist yet gives an empty string.
  std::string request_log() const {
    std::ifstream in(list_file_.string() + ".log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  void run(const std::string& command) const {
    const std::string full = "cd '" + dir_.string() + "' && " + command + " >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  void make_certificates() const {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out "
        "ca.pem -days 2 "
        "-subj /CN=zelpor-test-ca");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out "
        "server.csr "
        "-subj /CN=localhost");
    // Lists both names the tests may connect by, because the host check needs a matching entry.
    // The file is closed before openssl reads it.
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    run("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext.cnf");
  }
  void start_server() {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      const std::string script = std::string(ZELPOR_TEST_SOURCE_DIR) + "/https_server.py";
      execlp("python3", "python3", script.c_str(), (dir_ / "server.pem").c_str(),
             (dir_ / "server.key").c_str(), list_file_.c_str(), nullptr);
      // Reached only if python3 could not be started. _exit skips the exit handlers and stream
      // buffers copied from the parent.
      _exit(127);
    }
    // Without this the parent would itself hold the pipe open, and a child that dies before
    // printing its port would leave fscanf waiting forever instead of seeing the end of input.
    close(out[1]);
    FILE* reader = fdopen(out[0], "r");
    if (!reader || fscanf(reader, "%d", &port_) != 1) throw std::runtime_error("server port");
    fclose(reader);
  }

  std::filesystem::path dir_;
  std::filesystem::path list_file_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// One server per test process: the engine's TLS contexts read the test CA
// once, when they are built.
inline TestHttpsServer& shared_test_https_server() {
  static TestHttpsServer server;
  return server;
}

// Runs an awaitable to its end on a private io_context.
template <class T>
T run_awaitable(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  // The optional lets T lack a default constructor; it is filled inside the coroutine and moved
  // out once run() has returned.
  std::optional<T> result;
  boost::asio::co_spawn(
      context, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      boost::asio::detached);
  context.run();
  return std::move(*result);
}

inline void run_awaitable(boost::asio::awaitable<void> task) {
  boost::asio::io_context context;
  boost::asio::co_spawn(context, std::move(task), boost::asio::detached);
  context.run();
}

}  // namespace zelpor::test
