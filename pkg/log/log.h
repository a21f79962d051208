// The leveled logger: klog-style lines on standard error (or in log files),
// severities info, warning, error and fatal, verbosity-gated detail lines,
// formatted (Go verbs, see pkg/base/format.h) and structured messages.
//
// Use the macros below; they skip all formatting when a detail line is off.
//   CLOG_INFO("Version : %s", version);
//   CLOG_V_INFOS(6, "leaseHandler: Lease updated", {"currentLeader", leader});
//   CLOG_ERRORS(err, "error syncing PVC", {"key", key});
//   CLOG_FATAL("POD_NAMESPACE environment variable is not set");
// All functions are thread-safe; a line is written whole or not at all.
// The options (verbosity, vmodule, files, ...) are set by Configure in
// pkg/log/options.h; until then every line goes to standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/base/error.h"
#include "pkg/base/format.h"

namespace corvane::log {

enum class Severity { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// The value of one structured key/value pair. Texts and errors are written
// quoted (or in the "=<" multi-line form when they hold line breaks); every
// other value is written as JSON.
class Value {
 public:
  enum class Kind { kString, kError, kJson };

  Value(const char* s) : kind_(Kind::kString), text_(s ? s : "") {}
  Value(std::string_view s) : kind_(Kind::kString), text_(s) {}
  Value(const std::string& s) : kind_(Kind::kString), text_(s) {}
  Value(const base::Error& e);
  Value(bool b) : kind_(Kind::kJson), owned_(b ? "true" : "false"), text_(owned_) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T v) : kind_(Kind::kJson), owned_(std::to_string(v)), text_(owned_) {}
  Value(double v);
  // Durations are written as Go writes them, as a quoted text ("10m0s").
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kString),
        owned_(base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))),
        text_(owned_) {}

  // A value already encoded as JSON (objects, maps, lists, null).
  static Value Json(std::string json);

  Value(const Value& other) : kind_(other.kind_), owned_(other.owned_), text_(other.text_) {
    if (other.text_.data() == other.owned_.data()) text_ = owned_;
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }

 private:
  Value(Kind kind, std::string owned) : kind_(kind), owned_(std::move(owned)), text_(owned_) {}
  Kind kind_;
  std::string owned_;
  std::string_view text_;
};

struct KV {
  std::string_view key;
  Value value;
};

// True when detail lines of `level` are to be written from the source file
// `file` (its __FILE__), by --v or a matching --vmodule pattern.
bool VEnabled(int level, const char* file);

// Writes one formatted line. `file` is __FILE__.
void PrintLine(Severity severity, const char* file, int line, std::string_view message);
// Writes one structured line; `err`, when given and not empty, comes first
// under the key "err".
void PrintStructured(Severity severity, const char* file, int line, const base::Error* err,
                     std::string_view message, std::initializer_list<KV> kvs);
// Renders the message and pairs of a structured line (without the header).
std::string RenderStructured(std::string_view message, const base::Error* err,
                             std::initializer_list<KV> kvs);

// Flushes every log output, waiting at most `limit` for it.
void Flush(std::chrono::nanoseconds limit = std::chrono::seconds(10));
// Flushes (at most 10 s) and ends the process with `status`.
[[noreturn]] void FlushAndExit(int status);

template <typename... Args>
void Logf(Severity severity, const char* file, int line, std::string_view format,
          const Args&... args) {
  PrintLine(severity, file, line, base::Sprintf(format, args...));
  if (severity == Severity::kFatal) FlushAndExit(255);
}

[[noreturn]] inline void FatalS(const char* file, int line, const base::Error* err,
                                std::string_view message, std::initializer_list<KV> kvs) {
  PrintStructured(Severity::kFatal, file, line, err, message, kvs);
  FlushAndExit(255);
}

}  // namespace corvane::log

#define CLOG_INFO(...) \
  ::corvane::log::Logf(::corvane::log::Severity::kInfo, __FILE__, __LINE__, __VA_ARGS__)
#define CLOG_WARNING(...) \
  ::corvane::log::Logf(::corvane::log::Severity::kWarning, __FILE__, __LINE__, __VA_ARGS__)
#define CLOG_ERROR(...) \
  ::corvane::log::Logf(::corvane::log::Severity::kError, __FILE__, __LINE__, __VA_ARGS__)
#define CLOG_FATAL(...)                                                                     \
  do {                                                                                     \
    ::corvane::log::Logf(::corvane::log::Severity::kFatal, __FILE__, __LINE__, __VA_ARGS__); \
    __builtin_unreachable();                                                               \
  } while (0)
#define CLOG_V_INFO(level, ...)                                          \
  do {                                                                   \
    if (::corvane::log::VEnabled(level, __FILE__)) CLOG_INFO(__VA_ARGS__); \
  } while (0)

#define CLOG_INFOS(message, ...)                                                              \
  ::corvane::log::PrintStructured(::corvane::log::Severity::kInfo, __FILE__, __LINE__, nullptr, \
                                  message, {__VA_ARGS__})
#define CLOG_WARNINGS(message, ...)                                                              \
  ::corvane::log::PrintStructured(::corvane::log::Severity::kWarning, __FILE__, __LINE__, nullptr, \
                                  message, {__VA_ARGS__})
#define CLOG_ERRORS(err, message, ...)                                                     \
  do {                                                                                     \
    const ::corvane::base::Error clog_err_{err};                                           \
    ::corvane::log::PrintStructured(::corvane::log::Severity::kError, __FILE__, __LINE__, \
                                    &clog_err_, message, {__VA_ARGS__});                  \
  } while (0)
#define CLOG_FATALS(err, message, ...)                                             \
  do {                                                                             \
    const ::corvane::base::Error clog_err_{err};                                   \
    ::corvane::log::FatalS(__FILE__, __LINE__, &clog_err_, message, {__VA_ARGS__}); \
  } while (0)
#define CLOG_V_INFOS(level, message, ...)                                             \
  do {                                                                                \
    if (::corvane::log::VEnabled(level, __FILE__)) CLOG_INFOS(message, __VA_ARGS__); \
  } while (0)
