/*
 * Spawns a program with its standard output on a pipe, collects what arrives, then reaps the child
 * and translates its wait status. The read loop and the wait loop share one deadline and the
 * timedOut flag: either may set the flag, and the wait loop acts on it by killing the process
 * group.
 */
#include "pkg/base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "pkg/base/format.h"

namespace corvane::base {
namespace {

// The NULL-terminated array exec wants, pointing into `strings`.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  // The pointers go stale if `strings` is changed or destroyed, so it must outlive the spawn.
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Error RunAndCapture(const Command& cmd, std::chrono::nanoseconds timeout, size_t maxOutput,
                    CapturedRun* out) {
  *out = CapturedRun{};
  std::vector<std::string> argStrings = {cmd.program};
  argStrings.insert(argStrings.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> envStrings = cmd.env;
  std::vector<char*> argv = CStrings(argStrings);
  std::vector<char*> envp = CStrings(envStrings);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copy that dup2 makes on
  // descriptor 1 does not inherit the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: %s", strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which kill(-pid) below relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, cmd.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // While this copy of the write end is open, read would never report the end of the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    out->spawnErrno = rc;
    return Errorf("cannot run %q: %s", cmd.program, strerror(rc));
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto msLeft = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return int(std::clamp<int64_t>(left.count(), 0, 1000));
  };
  bool timedOut = false;
  char buf[4096];
  for (;;) {
    struct pollfd p = {fds[0], POLLIN, 0};
    int ready = poll(&p, 1, msLeft());
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      // A zero from poll is not proof of the deadline: each wait is capped at 1000 ms, and less
      // than a millisecond left is cut to 0.
      if (std::chrono::steady_clock::now() >= deadline) {
        timedOut = true;
        break;
      }
      continue;
    }
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out->output.append(buf, size_t(n));
      // Checked after appending, so the output can exceed the limit by up to one buffer, 4096
      // bytes.
      if (out->output.size() > maxOutput) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fds[0]);
  // The program may close its output and still not end.
  int status = 0;
  for (;;) {
    if (timedOut) kill(-pid, SIGKILL);  // with whatever it started
    // Before the deadline this only polls, every 5 ms; after SIGKILL, which cannot be caught, it
    // may block.
    pid_t r = waitpid(pid, &status, timedOut ? 0 : WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Errorf("%q: waiting for it: %s", cmd.program, strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  out->timedOut = timedOut;
  // A program ended by SIGTERM (15) reports 143, as a shell would.
  out->exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return {};
}

}  // namespace corvane::base
