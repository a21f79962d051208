// Duration texts as Go's time.ParseDuration reads them: an optional sign,
// then one or more decimal numbers (with optional fraction) each followed
// by a unit among ns, us, µs, μs, ms, s, m, h ("300ms", "-1.5h", "2h45m");
// a bare "0" needs no unit. Thread-safe.
#pragma once

#include <chrono>
#include <string_view>

#include "pkg/base/error.h"

namespace corvane::flags {

// Parses `text` into *out. On failure *out is untouched and the error's
// message is Go's: "time: invalid duration \"x\"", "time: missing unit in
// duration \"15\"", "time: unknown unit \"d\" in duration \"1d\"".
base::Error ParseDuration(std::string_view text, std::chrono::nanoseconds* out);

}  // namespace corvane::flags
