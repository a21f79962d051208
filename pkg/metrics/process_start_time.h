// The start time of the running process as the operating system recorded
// it, read from procfs. Thread-safe.
#pragma once

#include <string_view>

#include "pkg/base/error.h"

namespace corvane::metrics {

// Reads the process's start time, in seconds since the Unix epoch with
// sub-second precision, from the procfs mounted at `proc_root`: the boot
// time ("btime" in <root>/stat) plus the start tick of <root>/self/stat.
base::Error ReadProcessStartTime(std::string_view proc_root, double* seconds);

}  // namespace corvane::metrics
