/*
 * Runs real programs, mostly small sh scripts, through RunAndCapture and checks the captured
 * output, the exit status, the spawn error and the deadline.
 */
#include "pkg/base/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

Command Shell(std::string script, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  // The argument after the script becomes $0, so "two words" arrives as $1. PATH is there for
  // commands the script itself runs, such as cat and sleep.
  return {.program = "sh", .args = {"-c", std::move(script), "sh", "two words"},
          .env = std::move(env)};
}

TEST(RunAndCaptureTest, OutputAndExitStatus) {
  struct {
    const char* name;
    Command cmd;
    const char* output;
    int status;
  } cases[] = {
      {"arguments kept whole", Shell("printf '[%s]' \"$1\""), "[two words]", 0},
      {"only the given environment", Shell("printf '%s|%s' \"$A\" \"$HOME\"", {"A=1"}), "1|", 0},
      {"exit code", Shell("echo partial; exit 3"), "partial\n", 3},
      {"killed by a signal", Shell("kill -TERM $$"), "", 128 + SIGTERM},
      {"standard input is empty", Shell("cat; echo done"), "done\n", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedRun run;
    // Ten seconds and 1 MiB are far more than these scripts need, so neither limit should cut a
    // run short.
    ASSERT_FALSE(RunAndCapture(c.cmd, 10s, 1 << 20, &run));
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.exitStatus, c.status);
  }
}

TEST(RunAndCaptureTest, MissingProgramIsAnErrorWithItsCause) {
  CapturedRun run;
  // Started directly, because through sh a missing program would be exit status 127 and not an
  // error.
  Error err = RunAndCapture({.program = "/nonexistent/plugin", .args = {}, .env = {}}, 10s, 1 << 20, &run);
  EXPECT_EQ(err.message(), R"(cannot run "/nonexistent/plugin": No such file or directory)");
  EXPECT_EQ(run.spawnErrno, ENOENT);
}

// The shell's child keeps the output open after the shell is gone; the
// whole group goes at the deadline, so the read ends.
TEST(RunAndCaptureTest, DeadlineKillsTheWholeGroup) {
  CapturedRun run;
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(RunAndCapture(Shell("echo started; sleep 30 & exit 0"), 200ms, 1 << 20, &run));
  // The bound lies well below the 30 s sleep, so passing it shows the call did not wait for the
  // sleep to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(run.timedOut);
  EXPECT_EQ(run.output, "started\n");
}

}  // namespace
}  // namespace corvane::base
