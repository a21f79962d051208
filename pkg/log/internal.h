// Hooks for the logger's own tests: a fixed clock and process id make the
// header predictable, and a descriptor stands in for standard error. Passing
// nullptr, 0 or -1 restores the real one. Shorter flush intervals and exit
// flush limits keep tests of timing quick. Not for production code.
#pragma once

#include <chrono>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/log/log.h"

namespace corvane::log::internal {

void SetClockForTest(const base::Clock* clock);
void SetPidForTest(int pid);
void SetStderrForTest(int fd);
// The flush period of the log files (5 s) and the longest flush before a
// fatal exit (10 s); 0 restores the default.
void SetFlushIntervalForTest(std::chrono::milliseconds interval);
void SetExitFlushLimitForTest(std::chrono::milliseconds limit);

// The path of the log file that receives lines of `severity` ("" when file
// logging is off or the file has not been created yet).
std::string LogFilePathForTest(Severity severity);

}  // namespace corvane::log::internal
