#include "pkg/flags/duration.h"

#include <cstdint>
#include <string>

namespace corvane::flags {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

// Go's time package quotes with its own small routine: printable ASCII as
// is (with \" and \\ escaped), every other byte of a character as \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

base::Error Invalid(std::string_view orig) {
  return base::Error::New("time: invalid duration " + TimeQuote(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of one unit in nanoseconds, or 0 for an unknown unit.
uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return 1;
  // "µs" with the micro sign U+00B5 or the Greek letter mu U+03BC.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return uint64_t{1000} * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

// Consumes leading digits; false on overflow past 2^63.
bool LeadingInt(std::string_view* s, uint64_t* x) {
  size_t i = 0;
  *x = 0;
  for (; i < s->size() && IsDigit((*s)[i]); ++i) {
    if (*x > kMaxMagnitude / 10) return false;
    *x = *x * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (*x > kMaxMagnitude) return false;
  }
  s->remove_prefix(i);
  return true;
}

// Consumes the digits of a fraction; past what fits it keeps reading but
// stops adding precision.
void LeadingFraction(std::string_view* s, uint64_t* x, double* scale) {
  size_t i = 0;
  *x = 0;
  *scale = 1;
  bool overflow = false;
  for (; i < s->size() && IsDigit((*s)[i]); ++i) {
    if (overflow) continue;
    if (*x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = *x * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s->remove_prefix(i);
}

}  // namespace

base::Error ParseDuration(std::string_view text, std::chrono::nanoseconds* out) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *out = std::chrono::nanoseconds(0);
    return {};
  }
  if (s.empty()) return Invalid(orig);
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);
    uint64_t v = 0;
    size_t before = s.size();
    if (!LeadingInt(&s, &v)) return Invalid(orig);
    bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(&s, &f, &scale);
      post = at != s.size();
    }
    if (!pre && !post) return Invalid(orig);  // ".s" or "-.s"
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsDigit(s[i]))) ++i;
    if (i == 0) return base::Error::New("time: missing unit in duration " + TimeQuote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitValue(u);
    if (unit == 0) {
      return base::Error::New("time: unknown unit " + TimeQuote(u) + " in duration " +
                              TimeQuote(orig));
    }
    if (v > kMaxMagnitude / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // A double is exact to the nanosecond for fractions of an hour, the
      // largest unit.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return Invalid(orig);
    }
    // Checked before adding: two terms of 2^63 each would wrap to zero.
    if (v > kMaxMagnitude - d) return Invalid(orig);
    d += v;
  }
  if (neg) {
    *out = std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
    return {};
  }
  if (d > kMaxMagnitude - 1) return Invalid(orig);
  *out = std::chrono::nanoseconds(static_cast<int64_t>(d));
  return {};
}

}  // namespace corvane::flags
