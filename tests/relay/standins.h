// The loopback stand-ins of tests/relay driven from C++ tests: relay.js (the
// Worker, the proxy-domain hosts and the data centre behind them) as a
// child process on a loopback address of its own, mtclient.js runs, and a
// test CA whose server certificate names the test host names.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/spawn.h"

namespace zelpor::test {

inline const std::string kRelayStandInDir = ZELPOR_RELAY_TEST_DIR;

// Standard output of a shell command.
inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  return out;
}

// A CA and one server certificate for every name given (DNS names), made
// with the openssl command line in a fresh directory.
struct RelayCertificates {
  std::filesystem::path dir;
  std::string ca, cert, key;

  static RelayCertificates make(const std::vector<std::string>& names) {
    RelayCertificates c;
    char pattern[] = "/tmp/zelpor-relay-certs-XXXXXX";
    c.dir = ::mkdtemp(pattern);
    c.ca = (c.dir / "ca.pem").string();
    c.cert = (c.dir / "server.pem").string();
    c.key = (c.dir / "server.key").string();
    std::string san = "subjectAltName=IP:127.0.0.1";
    for (const auto& n : names) san += ",DNS:" + n;
    const std::string script =
        "cd '" + c.dir.string() +
        "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out "
        "ca.pem "
        "-days 2 -subj /CN=ZelporRelayTestCA -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out "
        "server.csr "
        "-subj /CN=relay 2>/dev/null && "
        "printf '" +
        san +
        "\\nextendedKeyUsage=serverAuth\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf 2>/dev/null";
    if (std::system(script.c_str()) != 0) throw std::runtime_error("openssl failed");
    return c;
  }
  void remove() const { std::filesystem::remove_all(dir); }
};

// A stand-in started for a test that says it is ready with its first line
// of standard output; ended (by its id) with the object.
class StandInProcess {
 public:
  explicit StandInProcess(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string name = argv.size() > 1 ? argv[1] : argv[0];
    pid_ = spawn_tied_to_test(std::move(argv), fds[1]);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
    char line[256];
    if (!out_ || !std::fgets(line, sizeof line, out_)) throw std::runtime_error(name + " did not start");
  }
  ~StandInProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    if (out_) std::fclose(out_);
  }
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// relay.js listening on `address`: plain HTTP on port 80 and, with
// certificates, HTTPS on port 443 (the ports the engine dials).
class RelayStandIn {
 public:
  // `extra`: further relay.js options (for example the plain TCP port).
  explicit RelayStandIn(std::string address, const RelayCertificates* certs = nullptr,
                        const std::vector<std::string>& extra = {})
      : address_(std::move(address)), process_(relay_arguments(address_, certs, extra)) {}

  // Every upgrade seen so far, as JSON.
  std::string log() const { return run_command("curl -s http://" + address_ + "/_log"); }
  void control(const std::string& json) const {
    run_command("curl -s -X POST --data '" + json + "' http://" + address_ + "/_control");
  }

 private:
  static std::vector<std::string> relay_arguments(const std::string& address, const RelayCertificates* certs,
                                                  const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"node", kRelayStandInDir + "/relay.js", "--port", "80", "--bind",
                                     address};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (certs) {
      for (std::string a : {std::string("--tls-port"), std::string("443"), std::string("--cert"), certs->cert,
                            std::string("--key"), certs->key})
        argv.push_back(a);
    }
    return argv;
  }

  std::string address_;
  StandInProcess process_;
};

// The --sizes list of mtclient.js for `count` packets of `size` bytes.
inline std::string repeated_sizes(int count, int size) {
  const std::string one = std::to_string(size);
  std::string sizes;
  for (int i = 0; i < count; ++i) {
    if (i) sizes += ',';
    sizes += one;
  }
  return sizes;
}

// One mtclient.js run against 127.0.0.1:port; its JSON line (and any
// error text).
inline std::string run_mtclient(uint16_t port, const std::string& secret, const std::string& extra) {
  return run_command("node " + kRelayStandInDir + "/mtclient.js --port " + std::to_string(port) +
                     " --secret " + secret + " " + extra + " 2>&1");
}

}  // namespace zelpor::test
