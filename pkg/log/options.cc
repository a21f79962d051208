// Parsers and texts of the logging options. The error texts are the ones Go
// programs give for the same values, so that a sidecar's operators see the
// messages they know.
#include "pkg/log/options.h"

#include <cctype>
#include <limits>

#include "pkg/base/format.h"

namespace corvane::log {
namespace {

// The order is that of the Severity values, 0 to 3. ParseSeverity turns an index into a Severity
// and SeverityName does the reverse, so the two must change together.
constexpr std::string_view kSeverityNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
constexpr std::string_view kVModuleSyntax =
    "syntax error: expect comma-separated list of filename=N";
constexpr std::string_view kBacktraceSyntax = "syntax error: expect file.go:234";

// The kind of failure matters only to ParseIntError, which picks its text by it. The vmodule and
// backtrace parsers answer both kinds with their own syntax message.
enum class NumError { kNone, kSyntax, kRange };

// Parses a decimal integer with an optional sign that fits in `bits` bits,
// with the rules (and the order of checks) of Go's strconv.ParseInt.
NumError ParseSigned(std::string_view s, int bits, int64_t* out) {
  if (s.empty()) return NumError::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Checked again because a lone "+" or "-" is empty once its sign is removed.
  if (s.empty()) return NumError::kSyntax;
  // 64 bits need their own case, since shifting a 64-bit value by 64 is undefined. For 32 bits
  // this is 4294967295.
  const uint64_t max_unsigned =
      bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  // The smallest n for which n * 10 no longer fits in 64 bits. Testing against it before
  // multiplying means that the product never wraps.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / 10 + 1;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return NumError::kSyntax;
    if (n >= cutoff) return NumError::kRange;
    n *= 10;
    uint64_t n1 = n + static_cast<uint64_t>(c - '0');
    // n1 < n catches a wrap in the addition, the other test a value too wide for `bits`. With 32
    // bits, "99999999999" stops at its tenth digit.
    if (n1 < n || n1 > max_unsigned) return NumError::kRange;
    n = n1;
  }
  // The negative range reaches one further than the positive: with 32 bits, 2147483648 is out of
  // range but -2147483648 is accepted. Negating in unsigned arithmetic below keeps that last value
  // free of signed overflow.
  const uint64_t limit = uint64_t{1} << (bits - 1);
  if (!neg && n >= limit) return NumError::kRange;
  if (neg && n > limit) return NumError::kRange;
  *out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return NumError::kNone;
}

base::Error ParseIntError(std::string_view text, NumError e) {
  return base::Error::New("strconv.ParseInt: parsing " + base::Quote(text) + ": " +
                          (e == NumError::kSyntax ? "invalid syntax" : "value out of range"));
}

base::Error ParseInt32(std::string_view text, int32_t* out) {
  int64_t v = 0;
  NumError e = ParseSigned(text, 32, &v);
  // Returns before *out is written, so a failed parse leaves the caller's value as it was.
  if (e != NumError::kNone) return ParseIntError(text, e);
  *out = static_cast<int32_t>(v);
  return {};
}

}  // namespace

base::Error ParseVerbosity(std::string_view text, int32_t* out) { return ParseInt32(text, out); }

base::Error ParseSeverity(std::string_view text, Severity* out) {
  std::string upper(text);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (size_t i = 0; i < std::size(kSeverityNames); ++i) {
    if (upper == kSeverityNames[i]) {
      *out = static_cast<Severity>(i);
      return {};
    }
  }
  // Anything that is not a name must be a number, so an unknown name such as "debug" is reported
  // as an invalid integer.
  int32_t v = 0;
  if (base::Error err = ParseInt32(text, &v)) return err;
  *out = static_cast<Severity>(v);
  return {};
}

base::Error ParseVModule(std::string_view text, std::vector<VModuleEntry>* out) {
  // Entries are gathered here and moved to *out only at the end, so an error in a later item
  // leaves the old list untouched.
  std::vector<VModuleEntry> entries;
  while (true) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    if (!item.empty()) {
      size_t eq = item.find('=');
      // Requires exactly one "=" with text on both sides, which rejects "a", "=1", "a=" and
      // "a=1=2".
      if (eq == std::string_view::npos || eq == 0 || eq + 1 == item.size() ||
          item.find('=', eq + 1) != std::string_view::npos) {
        return base::Error::New(std::string(kVModuleSyntax));
      }
      int64_t level = 0;
      if (ParseSigned(item.substr(eq + 1), 32, &level) != NumError::kNone) {
        return base::Error::New(std::string(kVModuleSyntax));
      }
      if (level < 0) return base::Error::New("negative value for vmodule level");
      // A level of 0 changes nothing; skipping it keeps the checks cheap.
      if (level > 0) {
        entries.push_back({std::string(item.substr(0, eq)), static_cast<int32_t>(level)});
      }
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma the remaining text is empty. The next round skips that empty item,
    // finds no comma and ends the loop.
    text.remove_prefix(comma + 1);
  }
  *out = std::move(entries);
  return {};
}

base::Error ParseBacktraceAt(std::string_view text, BacktraceAt* out) {
  if (text.empty()) {
    *out = BacktraceAt{};
    return {};
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return base::Error::New(std::string(kBacktraceSyntax));
  }
  std::string_view file = text.substr(0, colon);
  // The file must carry an extension, so "controller:210" is a syntax error.
  if (file.find('.') == std::string_view::npos) {
    return base::Error::New(std::string(kBacktraceSyntax));
  }
  int64_t line = 0;
  if (ParseSigned(text.substr(colon + 1), 64, &line) != NumError::kNone) {
    return base::Error::New(std::string(kBacktraceSyntax));
  }
  if (line <= 0) return base::Error::New("negative or zero value for level");
  *out = BacktraceAt{std::string(file), line};
  return {};
}

std::string VerbosityString(int32_t v) { return std::to_string(v); }

std::string String(Severity s) { return std::to_string(static_cast<int>(s)); }

std::string String(const std::vector<VModuleEntry>& vmodule) {
  std::string out;
  for (const VModuleEntry& e : vmodule) {
    // An empty `out` marks the first entry. Each entry adds at least its "=" and level, so the
    // test holds from the second one on.
    if (!out.empty()) out.push_back(',');
    out += e.pattern + "=" + std::to_string(e.level);
  }
  return out;
}

std::string String(const BacktraceAt& at) { return at.file + ":" + std::to_string(at.line); }

std::string_view SeverityName(Severity s) {
  int i = static_cast<int>(s);
  // ParseSeverity keeps numbers such as 7 or -1, so the index has to be checked before it is used
  // on the table.
  if (i < 0 || i >= static_cast<int>(std::size(kSeverityNames))) return "UNKNOWN";
  return kSeverityNames[i];
}

}  // namespace corvane::log
