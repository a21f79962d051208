#include "pkg/flags/strconv.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace corvane::flags {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the underscores in s sit only between digits, or between a base
// prefix and a digit, as Go's literal syntax wants.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Go's special float names: [+-]inf, [+-]infinity, nan (any case). Returns
// the number of bytes consumed, 0 when s does not start with one.
size_t SpecialFloat(std::string_view s, double* out) {
  if (s.empty()) return 0;
  auto common_prefix = [](std::string_view a, std::string_view word) {
    size_t n = 0;
    while (n < a.size() && n < word.size() && Lower(a[n]) == word[n]) ++n;
    return n;
  };
  double sign = 1;
  size_t nsign = 0;
  char c = s[0];
  if (c == '+' || c == '-') {
    if (c == '-') sign = -1;
    nsign = 1;
    s.remove_prefix(1);
    c = 'i';  // only an infinity may follow a sign
  }
  if (c == 'i' || c == 'I') {
    size_t n = common_prefix(s, "infinity");
    if (n > 3 && n < 8) n = 3;  // "inf" followed by a partial "inity"
    if (n == 3 || n == 8) {
      *out = sign * std::numeric_limits<double>::infinity();
      return nsign + n;
    }
  } else if (c == 'n' || c == 'N') {
    if (common_prefix(s, "nan") == 3) {
      *out = std::numeric_limits<double>::quiet_NaN();
      return 3;
    }
  }
  return 0;
}

// Checks that s is a complete Go float literal (with optional sign).
bool WellFormedFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  char exp_char = 'e';
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    exp_char = 'p';
    i += 2;
  }
  bool underscores = false, saw_dot = false, saw_digits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
    } else if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw_digits = true;
    } else {
      break;
    }
  }
  if (!saw_digits) return false;
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i >= s.size()) return false;
    if (s[i] == '+' || s[i] == '-') ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;  // a hexadecimal float needs its p exponent
  }
  if (i != s.size()) return false;
  return !underscores || UnderscoreOK(s);
}

}  // namespace

NumError ParseUint(std::string_view s, int bit_size, uint64_t* out) {
  if (s.empty()) return NumError::kSyntax;
  const std::string_view s0 = s;
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max_val =
      bit_size >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bit_size) - 1;
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (IsDigit(c)) {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return NumError::kSyntax;
    }
    if (d >= static_cast<uint64_t>(base)) return NumError::kSyntax;
    // Go reports an overflow as soon as it happens, before looking at the
    // rest of the digits.
    if (n >= cutoff) {
      *out = max_val;
      return NumError::kRange;
    }
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n || n1 > max_val) {
      *out = max_val;
      return NumError::kRange;
    }
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return NumError::kSyntax;
  *out = n;
  return NumError::kNone;
}

NumError ParseInt(std::string_view s, int bit_size, int64_t* out) {
  if (s.empty()) return NumError::kSyntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  NumError err = ParseUint(s, bit_size, &un);
  if (err == NumError::kSyntax) return err;
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  if (err == NumError::kRange || (!neg && un >= cutoff) || (neg && un > cutoff)) {
    *out = neg ? static_cast<int64_t>(-cutoff) : static_cast<int64_t>(cutoff - 1);
    return NumError::kRange;
  }
  *out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return NumError::kNone;
}

NumError ParseFloat(std::string_view s, double* out) {
  double special = 0;
  size_t n = SpecialFloat(s, &special);
  if (n > 0) {
    if (n != s.size()) return NumError::kSyntax;
    *out = special;
    return NumError::kNone;
  }
  if (!WellFormedFloat(s)) return NumError::kSyntax;
  // The literal is valid; strtod (correctly rounding, hexadecimal floats
  // included) does the conversion once the underscores are gone.
  std::string digits;
  digits.reserve(s.size());
  for (char c : s) {
    if (c != '_') digits.push_back(c);
  }
  // strtod follows the C locale's decimal point, which a program never
  // changes here; Go's literal syntax always uses '.'.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(digits.c_str(), &end);
  if (end != digits.c_str() + digits.size()) return NumError::kSyntax;
  if (std::isinf(v)) {
    *out = v;
    return NumError::kRange;
  }
  // A result too small for a double is rounded to zero or a subnormal
  // without error, as Go does.
  *out = v;
  return NumError::kNone;
}

bool ParseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

std::string_view FormatBool(bool b) { return b ? "true" : "false"; }

}  // namespace corvane::flags
