// Runs the built corvane binary as operators do and checks what it writes
// and how it ends.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/version.h"

namespace corvane::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The status also stays -1 when the program could not be started at all, so no expected exit
// status can match by accident.
struct Outcome {
  int status = -1;  // exit status, or -1 when ended by a signal
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as "", the same as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Falls back to the working directory when the build directory is not set.
std::string BinaryPath() {
  const char* dir = std::getenv("CORVANE_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/cmd/corvane";
}

// Runs corvane with argv[0] = "corvane", the given arguments and exactly
// the given environment; standard output and error go to files.
Outcome RunCorvane(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char dir_template[] = "/tmp/corvane_main_test.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return {};
  const std::string out_path = std::string(dir) + "/out", err_path = std::string(dir) + "/err";

  std::vector<std::string> argv_s = {"corvane"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // The pointers lead into argv_s, which must be complete by now and must not change until the
  // spawn; growing it could move the strings.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A copy, because envp takes pointers to writable characters and `env` is const.
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These opens happen in the child only, so the test's own standard output and error stay as they
  // are.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  const std::string path = BinaryPath();
  Outcome outcome;
  // posix_spawn takes the path as given, without a PATH search, and returns 0 on success.
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int wstatus = 0;
    // Waiting before the files are read ensures that they hold everything the program wrote.
    waitpid(pid, &wstatus, 0);
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  outcome.out = ReadFile(out_path);
  outcome.err = ReadFile(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  // rmdir removes only an empty directory, hence the two unlinks first.
  rmdir(dir);
  return outcome;
}

std::string Golden() {
  return ReadFile(std::string(std::getenv("CORVANE_SOURCE_DIR")) + "/cmd/testdata/usage.txt");
}

// An unset and an empty POD_NAMESPACE are separate environments because both must end in the same
// fatal line.
const std::vector<std::string> kNoNamespace = {"PATH=/usr/bin:/bin"};
const std::vector<std::string> kEmptyNamespace = {"PATH=/usr/bin:/bin", "POD_NAMESPACE="};

TEST(MainTest, VersionPrintsOneLineAndNothingElse) {
  // The flag works with one dash or two and beside other flags. The log directory that does not
  // exist causes no error because the program exits before it sets up logging.
  const std::vector<std::vector<std::string>> cases = {
      {"--version"},
      {"-version=true"},
      {"--workers", "3", "--version", "-v=5", "--timeout=1m"},
      {"--version", "--logtostderr=false", "--log_dir=/nonexistent/dir"},
      {"--version", "extra", "-nope"},  // parsing stops at "extra"
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome o = RunCorvane(args, kNoNamespace);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "corvane " + std::string(Version()) + "\n");
    EXPECT_EQ(o.err, "");
  }
  EXPECT_EQ(Version(), "v0.8.0");
}

// Any bad flag wins over --version, whether it stands before or after it, because the whole
// command line is parsed before the version is printed.
TEST(MainTest, CommandLineErrorsExit2WithUsage) {
  struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--version", "--bad"}, "flag provided but not defined: -bad"},
      {{"--bad", "--version"}, "flag provided but not defined: -bad"},
      {{"--leader-election-lease-duration", "15"},
       "invalid value \"15\" for flag -leader-election-lease-duration: parse error"},
      {{"--workers=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -workers: value out of range"},
      {{"--version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"--timeout"}, "flag needs an argument: -timeout"},
  };
  const std::string usage = Golden();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome o = RunCorvane(c.args, kNoNamespace);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    // An exact comparison: one line with the message, then the full usage text, and nothing more.
    EXPECT_EQ(o.err, std::string(c.message) + "\n" + usage);
  }
}

TEST(MainTest, HelpPrintsUsageAndExits0) {
  for (const char* arg : {"-h", "--help"}) {
    SCOPED_TRACE(arg);
    // The valid flag in front shows that help is also recognised later on the line. Unlike an
    // error it exits with 0, yet the text still goes to standard error.
    Outcome o = RunCorvane({"--workers=2", arg}, kNoNamespace);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, Golden());
  }
}

TEST(MainTest, MissingNamespaceIsFatalAfterTheStartLines) {
  // No Lease or API server is needed, since the program ends while it reads its identity.
  for (const auto& env : {kNoNamespace, kEmptyNamespace}) {
    SCOPED_TRACE(::testing::PrintToString(env));
    Outcome o = RunCorvane({"--leader-election", "--leader-election-renew-deadline=1s"}, env);
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, "");
    std::istringstream lines(o.err);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) all.push_back(line);
    // The exact count rules out further output, such as a stack dump after the fatal line.
    ASSERT_EQ(all.size(), 3u) << o.err;
    EXPECT_THAT(all[0], StartsWith("I"));
    EXPECT_THAT(all[0], HasSubstr("] Version : v0.8.0"));
    EXPECT_THAT(all[1], StartsWith("I"));
    EXPECT_THAT(
        all[1],
        HasSubstr("] \"Leader election must be enabled in the external-resizer CSI sidecar\""));
    EXPECT_THAT(all[2], StartsWith("F"));
    EXPECT_THAT(all[2], HasSubstr("] POD_NAMESPACE environment variable is not set"));
  }
}

TEST(MainTest, LogtostderrFalseWritesLogFiles) {
  char dir_template[] = "/tmp/corvane_logs.XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  // --one_output writes each line only to the file of its own severity, so the INFO file must lack
  // the fatal line, which is checked below.
  Outcome o = RunCorvane({"--logtostderr=false", "--log_dir=" + dir, "--one_output"}, kNoNamespace);
  EXPECT_EQ(o.status, 255);
  // Only the fatal line reaches standard error (at or above the threshold).
  EXPECT_THAT(o.err, StartsWith("F"));
  EXPECT_THAT(o.err, HasSubstr("] POD_NAMESPACE environment variable is not set\n"));
  // The version line is below the error threshold, so it may appear only in the file.
  EXPECT_EQ(o.err.find("Version : "), std::string::npos);
  const std::string info = ReadFile(dir + "/corvane.INFO");
  EXPECT_THAT(info, HasSubstr("] Version : v0.8.0\n"));
  EXPECT_EQ(info.find("POD_NAMESPACE"), std::string::npos);  // --one_output
  EXPECT_THAT(ReadFile(dir + "/corvane.FATAL"), HasSubstr("POD_NAMESPACE"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::cmd
