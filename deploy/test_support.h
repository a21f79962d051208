// Helpers of the deployment tests: where the sources are, and running the
// real tools (kubectl, promtool) on them. Not thread-safe.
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

// Runs `argv` (looked up on the PATH) to its end.
CommandResult RunCommand(const std::vector<std::string>& argv);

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
