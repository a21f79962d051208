/*
 * Starts nghttpx as a child process between a client and the simulator, waits until its port
 * accepts connections, and stops it in the destructor. Start puts the logs in a folder of their
 * own under the simulator's, and their text goes into the error when the child fails to come up.
 * KubeconfigFor then points a client at the front, or at any other server URL.
 */
#include "tests/net/http2_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/base/format.h"

namespace corvane::testnet {

namespace {

// A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Binds port 0, so the kernel picks an unused port, and gives it up again for the caller to use.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

base::Error Http2Front::Start(const sim::SimProcess& sim, std::unique_ptr<Http2Front>* out) {
  std::unique_ptr<Http2Front> f(new Http2Front());
  // The process id keeps apart test processes that share one simulator folder.
  f->dir_ = sim.dir() + "/http2-front-" + std::to_string(getpid());
  std::filesystem::create_directories(f->dir_);
  f->port_ = FreePort();
  std::string simHostPort = sim.url().substr(sim.url().find("//") + 2);
  std::string simPort = simHostPort.substr(simHostPort.rfind(':') + 1);
  // Watches stay open for minutes, and a time-out of 0 is not "none".
  const std::string kLong = "3600s";
  std::vector<std::string> args = {
      "nghttpx",
      "--conf=/dev/null",  // the packaged configuration binds a port of its own
      "--frontend=127.0.0.1," + std::to_string(f->port_),
      // The simulator's certificate names localhost besides its address.
      "--backend=127.0.0.1," + simPort + ";;tls;sni=localhost",
      "--no-ocsp",
      "--cacert=" + sim.ca_file(),
      "--workers=1",
      "--backend-connections-per-host=512",
      "--frontend-read-timeout=" + kLong,
      "--frontend-write-timeout=" + kLong,
      "--frontend-keep-alive-timeout=" + kLong,
      "--frontend-http2-read-timeout=" + kLong,
      "--stream-read-timeout=" + kLong,
      "--stream-write-timeout=" + kLong,
      "--backend-read-timeout=" + kLong,
      "--backend-write-timeout=" + kLong,
      "--backend-keep-alive-timeout=" + kLong,
      "--errorlog-file=" + f->dir_ + "/error.log",
      "--log-level=WARN",
      sim.dir() + "/server.key",
      sim.dir() + "/server.crt",
  };
  // Built before the fork, so the child has little left to do before exec. The pointers refer to
  // the strings in args, and execvp needs the null at the end.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string outPath = f->dir_ + "/output.log";
  pid_t pid = fork();
  if (pid < 0) return base::Errorf("cannot start nghttpx: %s", strerror(errno));
  if (pid == 0) {
    // The setting survives the exec, so it still holds for nghttpx.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    execvp("nghttpx", argv.data());
    // Reached only when exec fails. _exit skips the exit handlers and stream buffers copied from
    // the parent, and the wait loop below then sees the child end.
    _exit(127);
  }
  // Set before the wait, so that on a time-out the destructor stops the child.
  f->pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!Accepts(f->port_)) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      // The child is already reaped and its number may be reused, so the destructor must not
      // signal it.
      f->pid_ = -1;
      return base::Errorf("nghttpx ended before it listened: %s", ReadFile(outPath));
    }
    if (std::chrono::steady_clock::now() > deadline)
      return base::Errorf("nghttpx did not listen within 15s: %s", ReadFile(outPath));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *out = std::move(f);
  return {};
}

Http2Front::~Http2Front() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Gives the child about 5 s (250 times 20 ms) to end, and reaps it when it does.
    for (int i = 0; i < 250 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Signal 0 only asks whether the process exists. A child reaped above is gone, so only one
    // that outlived SIGTERM is killed.
    if (kill(pid_, 0) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
}

std::string Http2Front::Log() const {
  return ReadFile(dir_ + "/output.log") + ReadFile(dir_ + "/error.log");
}

std::string KubeconfigFor(const sim::SimProcess& sim, const std::string& serverUrl,
                          const std::string& name) {
  std::string text = ReadFile(sim.kubeconfig_path());
  // The search goes on after the inserted text, so a serverUrl that contains the old URL is not
  // replaced again without end.
  for (size_t at = text.find(sim.url()); at != std::string::npos;
       at = text.find(sim.url(), at + serverUrl.size())) {
    text.replace(at, sim.url().size(), serverUrl);
  }
  std::string path = sim.dir() + "/kubeconfig-" + name;
  // The temporary stream closes at the end of this statement, so the file is written out before
  // its path is returned.
  std::ofstream(path) << text;
  return path;
}

}  // namespace corvane::testnet
