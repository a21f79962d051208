// TEMPORARY stand-in, see log_options_standin.h.
#include "cmd/log_options_standin.h"

#include "pkg/base/format.h"
#include "pkg/flags/strconv.h"

namespace corvane::log {

// `*out` is written only on success, so after an error the caller's earlier value still stands.
base::Error ParseVerbosity(std::string_view text, int32_t* out) {
  int64_t v = 0;
  if (flags::ParseInt(text, 32, &v) != flags::NumError::kNone) {
    return base::Errorf("strconv.ParseInt: parsing %q: invalid syntax", text);
  }
  *out = static_cast<int32_t>(v);
  return {};
}

// Reads the severity as a number, through ParseVerbosity, and likewise leaves `*out` alone on
// error.
base::Error ParseSeverity(std::string_view text, Severity* out) {
  int32_t v = 0;
  if (base::Error err = ParseVerbosity(text, &v)) return err;
  *out = static_cast<Severity>(v);
  return {};
}

base::Error ParseVModule(std::string_view text, std::vector<VModuleEntry>* out) {
  // Clearing first makes a second call replace the earlier entries instead of adding to them;
  // empty text leaves an empty list.
  out->clear();
  if (!text.empty()) out->push_back({std::string(text), 1});
  return {};
}

base::Error ParseBacktraceAt(std::string_view text, BacktraceAt* out) {
  out->file = std::string(text);
  return {};
}

std::string VerbosityString(int32_t v) { return std::to_string(v); }
std::string String(Severity s) { return std::to_string(static_cast<int>(s)); }
// Joins the entries with commas: {"a", 1} and {"b", 2} give "a=1,b=2", and an empty list gives "".
std::string String(const std::vector<VModuleEntry>& vmodule) {
  std::string out;
  for (const auto& e : vmodule) out += (out.empty() ? "" : ",") + e.pattern + "=" + std::to_string(e.level);
  return out;
}
std::string String(const BacktraceAt& at) { return at.file + ":" + std::to_string(at.line); }

void Configure(const Options&, std::string_view) {}

}  // namespace corvane::log
