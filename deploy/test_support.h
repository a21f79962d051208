// Helpers of the deployment tests and of the tests against a real cluster:
// where the sources are, and running the real tools (kubectl, promtool).
// RunCommand is thread-safe; TempDir is not.
#pragma once

#include <string>
#include <vector>

namespace corvane::deploy {

// The source tree (CORVANE_SOURCE_DIR, else the current folder).
std::string SourceDir();

struct CommandResult {
  int status = -1;     // exit status; -1 when the program could not run
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs `argv` (looked up on the PATH) to its end, with `input` on its
// standard input and this process's environment plus `env` ("NAME=value",
// which wins over the inherited one).
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::vector<std::string>& env = {});

// True when `name` is an executable on the PATH.
bool HaveProgram(const std::string& name);

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace corvane::deploy
