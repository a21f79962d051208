// TEMPORARY: the logger's options as pkg/log/options.h will declare them,
// until that header lands; then this file and its .cc go.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/log/log.h"

namespace corvane::log {

struct VModuleEntry {
  std::string pattern;
  int32_t level = 0;
};

// Left at its defaults, it is written by String as ":0".
struct BacktraceAt {
  std::string file;
  int64_t line = 0;
};

// The initialisers are the settings in force when the command line names none. main fills one
// object while parsing and then passes it to Configure.
struct Options {
  std::string log_dir;
  std::string log_file;
  uint64_t log_file_max_size = 1800;
  bool logtostderr = true;
  bool alsologtostderr = false;
  int32_t verbosity = 0;
  bool add_dir_header = false;
  bool skip_headers = false;
  bool one_output = false;
  bool skip_log_headers = false;
  Severity stderrthreshold = Severity::kError;
  std::vector<VModuleEntry> vmodule;
  BacktraceAt log_backtrace_at;
};

// The parsers report failure through the returned error, which tests true when set, and deliver
// the value through `out`.
base::Error ParseVerbosity(std::string_view text, int32_t* out);
base::Error ParseSeverity(std::string_view text, Severity* out);
base::Error ParseVModule(std::string_view text, std::vector<VModuleEntry>* out);
base::Error ParseBacktraceAt(std::string_view text, BacktraceAt* out);

std::string VerbosityString(int32_t v);
std::string String(Severity s);
std::string String(const std::vector<VModuleEntry>& vmodule);
std::string String(const BacktraceAt& at);

// main calls this after parsing and before its first log line; a run with --version exits before
// it.
void Configure(const Options& options, std::string_view program_name);

}  // namespace corvane::log
