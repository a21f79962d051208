// Runs a short-lived program to its end and captures what it writes to its
// standard output, within a deadline: how the cluster client asks an exec
// plugin for a credential. Its standard input reads /dev/null and its
// standard error is this process's, so that what it says reaches the log.
// RunAndCapture is thread-safe (it blocks only its caller).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace corvane::base {

struct Command {
  std::string program;            // searched in PATH when it holds no "/"
  std::vector<std::string> args;  // after the program's name
  std::vector<std::string> env;   // "NAME=value": its whole environment
};

struct CapturedRun {
  std::string output;  // its standard output
  bool timedOut = false;
  int exitStatus = 0;  // its exit code, or 128 + the signal that ended it
  int spawnErrno = 0;  // why it could not be started, or 0
};

// Starts `cmd` in a process group of its own and reads its output until it
// closes it, more than `maxOutput` bytes have come, or `timeout` has passed.
// A program still running at the deadline is killed with the whole group
// (a shell's children may hold the output open too); `out->timedOut` tells.
// The error is set only when the program could not be started or waited
// for; an exit status other than 0 is the caller's to judge.
Error RunAndCapture(const Command& cmd, std::chrono::nanoseconds timeout, size_t maxOutput,
                    CapturedRun* out);

}  // namespace corvane::base
