#include "tests/e2e/corvane_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/base/format.h"

namespace corvane::e2e {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string CorvaneBinary() {
  const char* dir = std::getenv("CORVANE_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/cmd/corvane";
}

base::Error CorvaneProcess::Start(const std::vector<std::string>& args,
                                  const std::vector<std::string>& env,
                                  std::unique_ptr<CorvaneProcess>* out, std::string binary) {
  if (binary.empty()) binary = CorvaneBinary();
  char tmpl[] = "/tmp/corvane-e2e.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return base::Errorf("mkdtemp: %s", std::strerror(errno));
  std::unique_ptr<CorvaneProcess> p(new CorvaneProcess());
  p->dir_ = tmpl;
  const std::string outPath = p->dir_ + "/stdout", errPath = p->dir_ + "/stderr";

  std::vector<std::string> argvS = {"corvane"};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS = env;
  // A sanitizer build's options (suppressions, fail on the first report)
  // hold for the program under test as for the test itself.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    const size_t eq = var.find('=');
    if (eq != std::string_view::npos && var.substr(0, eq).ends_with("SAN_OPTIONS")) {
      envS.emplace_back(var);
    }
  }
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return base::Errorf("fork: %s", std::strerror(errno));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    // Nothing else of the test goes with it: libcurl opens its sockets
    // without close-on-exec, and a request another thread of the test had
    // in flight would stay open in corvane for good, counted as one of its
    // connections to the server.
    syscall(SYS_close_range, 3u, ~0u, 0u);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  p->pid_ = pid;
  *out = std::move(p);
  return {};
}

CorvaneProcess::~CorvaneProcess() {
  Kill();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string CorvaneProcess::Log() const { return readFile(dir_ + "/stderr"); }
std::string CorvaneProcess::Out() const { return readFile(dir_ + "/stdout"); }

std::vector<std::string> CorvaneProcess::LinesWith(std::string_view text) const {
  std::vector<std::string> lines;
  std::istringstream in(Log());
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Counts from the start of the log, not from the call: with 7 matching lines already there,
// waiting for 3 more takes a count of 10.
bool CorvaneProcess::WaitForLog(std::string_view text, std::chrono::milliseconds timeout,
                                size_t count) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Read the log after asking whether it runs, so that lines written just
    // before the end are seen.
    const bool running = Running();
    if (LinesWith(text).size() >= count) return true;
    if (!running || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<int> CorvaneProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Kept after the reaping, so later calls return the same status at once.
  return status_;
}

bool CorvaneProcess::Running() {
  if (pid_ <= 0) return false;
  int wstatus = 0;
  if (waitpid(pid_, &wstatus, WNOHANG) != pid_) return true;
  status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  // Once reaped, the id may be given to another process, so it must not be signalled or waited for
  // again.
  pid_ = -1;
  return false;
}

void CorvaneProcess::Kill() {
  // With a pid of -1, kill would signal every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int wstatus = 0;
  waitpid(pid_, &wstatus, 0);
  status_ = -1;
  pid_ = -1;
}

}  // namespace corvane::e2e
