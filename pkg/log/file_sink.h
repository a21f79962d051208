// Log files: one file for every severity (or the single --log_file), each
// buffered in memory, created on the first line it receives, replaced by a
// new file when it would reach its maximum size.
//
// Not thread-safe: the logger serialises all calls under its own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/log/log.h"

namespace corvane::log::internal {

struct FileSinkConfig {
  std::string log_dir;            // directory of the per-severity files ("" = temp dir)
  std::string log_file;           // when set, the one file for every line
  uint64_t max_bytes = 0;         // size at which a file is replaced; 0 = unlimited
  bool one_output = false;        // a line goes only to its own severity's file
  bool skip_log_headers = false;  // new files start without descriptive lines
  std::string program;            // base name of the program
  std::string host;               // host name up to the first dot
  std::string user;
  int pid = 0;
};

// "<program>.<host>.<user>.log.<SEVERITY>.<yyyymmdd-hhmmss>.<pid>", with the
// local time `when`.
std::string LogFileName(const FileSinkConfig& config, std::string_view severity_name,
                        std::chrono::system_clock::time_point when);

// The host name up to its first dot ("unknownhost" when it is unavailable),
// the user's name ("unknownuser"), and the temporary directory ($TMPDIR or
// /tmp).
std::string ShortHostname();
std::string UserName();
std::string TempDir();

class FileSink {
 public:
  // Buffered bytes beyond which a file is written out at once.
  static constexpr size_t kBufferSize = 256 * 1024;

  explicit FileSink(FileSinkConfig config);
  // Writes out what is buffered and closes the files.
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Appends `line` (a whole line with its line break) to the file of
  // `severity` and, unless one_output, to those of the lower severities.
  // `now` names new files. An error means a file could not be created or
  // written; the caller is to log elsewhere from then on.
  base::Error Write(Severity severity, std::string_view line,
                    std::chrono::system_clock::time_point now);

  // Writes out every buffer; with `sync`, also asks the system to put the
  // files on disk.
  base::Error Flush(bool sync);

  // Takes the lines buffered but not yet written to the file that failed
  // last, so that they can go elsewhere instead of being lost.
  std::string TakeUnwritten();

  // The path of the file that receives lines of `severity` ("" before its
  // first line).
  std::string PathFor(Severity severity) const;

 private:
  struct File {
    int fd = -1;
    std::string path;
    std::string buffer;      // lines not yet written to fd
    uint64_t size = 0;       // bytes in the file and its buffer
    bool has_lines = false;  // holds at least one line (beyond the header lines)
  };

  File& FileFor(int severity);
  base::Error Append(int severity, std::string_view line,
                     std::chrono::system_clock::time_point now);
  base::Error Open(int severity, std::chrono::system_clock::time_point now, bool startup);
  base::Error OpenSeverityFile(File& f, int severity, std::chrono::system_clock::time_point now);
  base::Error OpenSingleFile(File& f, bool startup);
  base::Error WriteOut(File& f);
  void Close(File& f);
  std::string HeaderLines(std::chrono::system_clock::time_point now) const;

  // Constant after construction.
  const FileSinkConfig config_;
  const std::string dir_;  // directory of the per-severity files
  // State below is guarded by the caller.
  File files_[4];  // by severity; with log_file only files_[0] is used
  File* failed_ = nullptr;
};

}  // namespace corvane::log::internal
