// CorvaneProcess runs the built corvane program as a child process, the way
// a container runtime would: its own command line and environment, standard
// output and error into files that tests read while it runs. The child dies
// with the thread that started it (PR_SET_PDEATHSIG); the destructor kills
// and reaps it. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace corvane::e2e {

class CorvaneProcess {
 public:
  // Starts `binary` (default: the corvane of CORVANE_BUILD_DIR) with `args`
  // and exactly the environment `env` ("NAME=value").
  static base::Error Start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           std::unique_ptr<CorvaneProcess>* out, std::string binary = "");
  ~CorvaneProcess();

  // Standard error (the log) and standard output so far.
  std::string Log() const;
  std::string Out() const;
  // The log's lines that contain `text`.
  std::vector<std::string> LinesWith(std::string_view text) const;

  // Waits until the log holds `count` lines with `text`; false when the time
  // ran out or the process ended without writing them.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout, size_t count = 1);
  // Waits for the process to end: its exit status, -1 when a signal ended
  // it, nothing when it still runs after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Running();
  void Kill();
  pid_t pid() const { return pid_; }

 private:
  CorvaneProcess() = default;
  std::string dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The corvane program of the build tree.
std::string CorvaneBinary();

}  // namespace corvane::e2e
