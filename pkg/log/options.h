// The logger's options, their defaults, the parsers that the command-line
// layer calls when one of them is set, and Configure, which applies them.
//
// Each parser returns an error whose message is the reason that the option
// parser prints after "invalid value %q for flag -%s: ", with the texts that
// operators of Kubernetes sidecars know from Go programs. The String forms
// give the text shown as an option's default in the usage listing.
//
// The parsers are pure and thread-safe. Configure may be called at any time
// (normally once, right after the command line is parsed); lines logged
// concurrently use either the old or the new settings, never a mix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/log/log.h"

namespace corvane::log {

// One pattern=N setting of --vmodule. The pattern matches the base name of a
// source file without its extension; "*" matches any run of characters and
// "?" any one character.
struct VModuleEntry {
  std::string pattern;
  int32_t level = 0;

  bool operator==(const VModuleEntry&) const = default;
};

// The source location of --log_backtrace_at: the base name of a source file
// with its extension ("controller.cc") and a line. Empty file: not set.
struct BacktraceAt {
  std::string file;
  int64_t line = 0;

  bool operator==(const BacktraceAt&) const = default;
};

struct Options {
  std::string log_dir;            // --log_dir
  std::string log_file;           // --log_file
  uint64_t log_file_max_size = 1800;  // --log_file_max_size, megabytes, 0 = unlimited
  bool logtostderr = true;        // --logtostderr
  bool alsologtostderr = false;   // --alsologtostderr
  int32_t verbosity = 0;          // --v
  bool add_dir_header = false;    // --add_dir_header
  bool skip_headers = false;      // --skip_headers
  bool one_output = false;        // --one_output
  bool skip_log_headers = false;  // --skip_log_headers
  Severity stderrthreshold = Severity::kError;  // --stderrthreshold
  std::vector<VModuleEntry> vmodule;            // --vmodule
  BacktraceAt log_backtrace_at;                 // --log_backtrace_at
};

// --v: a decimal 32-bit integer, optionally signed.
base::Error ParseVerbosity(std::string_view text, int32_t* out);
// --stderrthreshold: a severity name in any letter case ("info", "WARNING",
// ...) or a decimal 32-bit number. Numbers outside 0..3 are kept: a higher
// one sends no line to standard error, a lower one every line.
base::Error ParseSeverity(std::string_view text, Severity* out);
// --vmodule: comma-separated pattern=N settings. Empty items are skipped and
// so are settings with N = 0; a negative N is an error. Replaces *out.
base::Error ParseVModule(std::string_view text, std::vector<VModuleEntry>* out);
// --log_backtrace_at: "file.ext:N" with N > 0; "" clears the setting.
base::Error ParseBacktraceAt(std::string_view text, BacktraceAt* out);

// The texts of the values as the usage listing shows them ("0", "2",
// "a=1,b*=3", ":0" for no backtrace location).
std::string VerbosityString(int32_t v);
std::string String(Severity s);
std::string String(const std::vector<VModuleEntry>& vmodule);
std::string String(const BacktraceAt& at);

// The name of a severity as used in log file names: "INFO", "WARNING",
// "ERROR", "FATAL" ("UNKNOWN" for other numbers).
std::string_view SeverityName(Severity s);

// Applies `options` to the process-wide logger. `program_name` is the
// program path as invoked (argv[0]); its base name names the log files.
// When file logging is turned on a thread is started that flushes the files
// every 5 seconds.
void Configure(const Options& options, std::string_view program_name);

}  // namespace corvane::log
