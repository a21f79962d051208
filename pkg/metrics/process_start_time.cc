/*
 * Computes when the running process began by adding two procfs readings: the boot time in whole
 * seconds, and the process's start tick divided by the clock tick rate. ReadProcessStartTime
 * returns at the first reading that fails, so the output is written only after both have been
 * parsed.
 */
#include "pkg/metrics/process_start_time.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/base/format.h"

namespace corvane::metrics {

namespace {

base::Error ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path);
  if (!in) return base::Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return {};
}

// Parses a whole unsigned decimal number.
bool ParseUint(const std::string& text, unsigned long long* out) {
  // The digits-only check comes first because strtoull itself accepts leading blanks and a sign,
  // and would turn "-5" into a huge positive number.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // On overflow strtoull sets errno to ERANGE, but it does not clear errno on success, so an old
  // value would look like a failure.
  errno = 0;
  *out = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

}  // namespace

base::Error ReadProcessStartTime(std::string_view proc_root, double* seconds) {
  std::string root(proc_root);
  std::string stat_path = root + "/stat";
  std::string stat;
  if (auto err = ReadFile(stat_path, &stat)) return err;
  unsigned long long boot_time = 0;
  bool found = false;
  std::istringstream lines(stat);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("btime ")) {
      // The search ends at the first btime line even when its number is bad; "btime soon" is thus
      // reported as no boot time.
      found = ParseUint(line.substr(6), &boot_time);
      break;
    }
  }
  if (!found) return base::Errorf("%s: no boot time (btime) found", stat_path);

  std::string self_path = root + "/self/stat";
  std::string self;
  if (auto err = ReadFile(self_path, &self)) return err;
  // The command name in parentheses may itself hold spaces and ")", so the
  // fields are counted from the last ")".
  size_t close = self.rfind(')');
  if (close == std::string::npos) return base::Errorf("%s: malformed contents", self_path);
  std::istringstream fields(self.substr(close + 1));
  std::string field;
  // After the name come the state (field 3) and so on; the start time is
  // field 22.
  for (int i = 3; i <= 22; ++i) {
    // Twenty reads, for i from 3 to 22, leave field 22 in `field`.
    if (!(fields >> field)) return base::Errorf("%s: too few fields", self_path);
  }
  unsigned long long start_ticks = 0;
  if (!ParseUint(field, &start_ticks)) {
    return base::Errorf("%s: bad start time %q", self_path, field);
  }
  long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  // This also keeps the division below from dividing by zero. At 100 ticks per second, 250 ticks
  // add 2.5 seconds.
  if (ticks_per_second <= 0) return base::Error::New("cannot read the clock tick rate");
  *seconds = static_cast<double>(boot_time) +
             static_cast<double>(start_ticks) / static_cast<double>(ticks_per_second);
  return {};
}

}  // namespace corvane::metrics
