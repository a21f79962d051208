// The parts of a log line: the header and the rendering of structured
// messages. Pure functions apart from a per-thread cache of the formatted
// second; thread-safe.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/log/log.h"

namespace corvane::log::internal {

// The source file as the header names it: the base name of `path` without
// its extension, or with add_dir_header its parent directory, "/" and that
// name ("controller/sync"). "???" for an empty path.
std::string_view HeaderFileName(std::string_view path, bool add_dir_header);

// The base name of `path` with its extension, as --log_backtrace_at names it.
std::string_view BaseName(std::string_view path);

// Appends the header of a line logged at `when` (shown in local time):
// "I0102 15:04:05.123456    4242 controller:210] ".
void AppendHeader(std::string* out, Severity severity, std::chrono::system_clock::time_point when,
                  int pid, std::string_view file_name, int line);

// Appends one structured value: quoted text, the "<" multi-line form, or JSON.
void AppendValue(std::string* out, const Value& value);

// Appends a structured message and its pairs (without the header); `err`,
// when given and not empty, comes first under the key "err".
void AppendStructured(std::string* out, std::string_view message, const base::Error* err,
                      std::initializer_list<KV> kvs);

// Makes every thread format the time afresh, for tests that change the time
// zone.
void ResetTimeCache();

}  // namespace corvane::log::internal
