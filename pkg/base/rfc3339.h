// RFC 3339 timestamps as the Kubernetes API writes them: metav1.Time
// ("2026-01-02T03:04:05Z") and metav1.MicroTime ("2026-01-02T03:04:05.123456Z").
// Plain functions without time-zone or locale state; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace corvane::base {

// Parses "YYYY-MM-DDTHH:MM:SS", an optional fraction of any length (kept to
// the clock's resolution, further digits dropped) and "Z" or an offset
// "+hh:mm" / "-hh:mm". "T" and "Z" may be lower case, as RFC 3339 allows.
// Refuses, with an error that quotes the text, anything else: missing or
// extra characters, dates that do not exist, hours past 23, leap seconds,
// times the clock cannot hold.
// `out` is left alone on error.
Error ParseRfc3339(std::string_view text, std::chrono::system_clock::time_point* out);

// How much of the second a formatted time shows; the fraction is cut, not
// rounded, so a time never reads as later than it was.
enum class TimePrecision {
  kSeconds,       // metav1.Time: "2026-01-02T03:04:05Z"
  kMicroseconds,  // metav1.MicroTime: "2026-01-02T03:04:05.123456Z"
};

// Writes `t` in UTC with "Z".
std::string FormatRfc3339(std::chrono::system_clock::time_point t,
                          TimePrecision precision = TimePrecision::kSeconds);
// The same, appended to `out` (no allocation of its own).
void AppendRfc3339(std::chrono::system_clock::time_point t, TimePrecision precision,
                   std::string* out);

}  // namespace corvane::base
