/*
 * Turns a printf-like format string and a list of typed arguments into text, following Go's output
 * conventions. VFormat scans the format once from left to right, renders each argument through
 * PlainText, HexText or Quote, and passes the result to AppendPadded for its width. Durations and
 * floats go through FormatDuration and FormatFloat, which can also be called alone. Bad formats
 * don't fail: a marker such as "%!(NOVERB)" goes into the output instead. Nothing here keeps state
 * between calls.
 */
#include "pkg/base/format.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "pkg/base/utf8.h"

namespace corvane::base {
namespace {

// Characters that Go's strconv.IsPrint rejects among the ones likely to
// appear: C1 controls, the byte-order mark and the line/paragraph separators.
bool IsPrintableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0xFEFF || r == 0x2028 || r == 0x2029) return false;
  // Zero-width characters and direction marks, which would be invisible in a quoted message.
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // The mask ignores the plane, so this matches the last two code points of each one: U+FFFE and
  // U+FFFF, but also U+1FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;       // non-characters
  return true;
}

// Width counts bytes, not characters, so multi-byte UTF-8 text gets less padding than its visible
// length suggests. Text already at or over the width is appended whole, never cut.
void AppendPadded(std::string* out, std::string_view text, int width, bool left, bool zero) {
  int pad = width - static_cast<int>(text.size());
  if (pad <= 0) {
    out->append(text);
    return;
  }
  if (left) {
    out->append(text);
    out->append(pad, ' ');
  } else if (zero) {
    // Zeros go between the sign and the digits: "-42" at width 5 becomes "-0042", not "00-42".
    size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    out->append(text.substr(0, sign));
    out->append(pad, '0');
    out->append(text.substr(sign));
  } else {
    out->append(pad, ' ');
    out->append(text);
  }
}

std::string PlainText(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString:
    case FmtArg::Kind::kError:
      return std::string(a.str());
    case FmtArg::Kind::kInt:
      return std::to_string(a.int_value());
    case FmtArg::Kind::kUint:
      return std::to_string(a.uint_value());
    case FmtArg::Kind::kFloat:
      return FormatFloat(a.float_value());
    case FmtArg::Kind::kBool:
      // FmtArg stores a bool in its integer field, hence int_value().
      return a.int_value() ? "true" : "false";
    case FmtArg::Kind::kDuration:
      return FormatDuration(std::chrono::nanoseconds(a.int_value()));
  }
  return {};
}

std::string HexText(const FmtArg& a) {
  char buf[32];
  switch (a.kind()) {
    case FmtArg::Kind::kInt:
    case FmtArg::Kind::kDuration: {
      int64_t v = a.int_value();
      if (v < 0) {
        // Adding 1 before negating keeps the smallest int64_t from overflowing; the last 1 is
        // added back in unsigned arithmetic, where 2^63 fits.
        std::snprintf(buf, sizeof buf, "-%" PRIx64, static_cast<uint64_t>(-(v + 1)) + 1);
      } else {
        std::snprintf(buf, sizeof buf, "%" PRIx64, static_cast<uint64_t>(v));
      }
      return buf;
    }
    case FmtArg::Kind::kUint:
      std::snprintf(buf, sizeof buf, "%" PRIx64, a.uint_value());
      return buf;
    default: {
      std::string out;
      // Strings and errors are dumped byte by byte, so "AZ" gives "415a". The unsigned type
      // matters: a negative char would be sign-extended and print as more than two digits.
      for (unsigned char c : a.str()) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
      }
      return out;
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeRune(s, i, &r);
    // A length of 0 means no rune could be decoded at i. One byte is escaped and skipped by hand,
    // since adding n would loop forever; decoding resumes at the next byte.
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintableRune(r)) {
          // Copies the original bytes of the rune rather than encoding it again.
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += "\\x";
          out.push_back(kHex[r >> 4]);
          out.push_back(kHex[r & 15]);
        } else if (r < 0x10000) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u%04x", r);
          out += buf;
        } else {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\U%08x", r);
          out += buf;
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // The magnitude is kept unsigned so that the most negative count also has one; the sign is put
  // back at the end.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);

  // Writes u / 10^prec with its fraction, trailing zeros dropped.
  auto frac = [](uint64_t value, int prec) {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(value % 10);
      // Digits come off from the right, and print turns on at the first non-zero one, which is
      // what drops trailing zeros. With prec 6, 1500000 leaves the digits "5" and the whole part
      // 1, giving "1.5".
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      value /= 10;
    }
    std::string out = std::to_string(value);
    if (print) out += "." + digits;
    return out;
  };

  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      // The two escaped bytes are the UTF-8 form of the micro sign, U+00B5.
      out = frac(u, 3) + "\xC2\xB5s";
    } else {
      out = frac(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t nanos = u % 1000000000ULL;
    // The seconds within the minute are joined with the nanoseconds so that one call writes both.
    // For 90.5 s, secs is 90, the value passed is 30500000000, and the result is "30.5s", later
    // prefixed with "1m".
    std::string sec_text = frac(secs % 60 * 1000000000ULL + nanos, 9) + "s";
    uint64_t minutes = secs / 60;
    if (minutes > 0) {
      uint64_t hours = minutes / 60;
      sec_text = std::to_string(minutes % 60) + "m" + sec_text;
      // Minutes are already in the text by now, even when zero, so exactly one hour reads
      // "1h0m0s".
      if (hours > 0) sec_text = std::to_string(hours) + "h" + sec_text;
    }
    out = sec_text;
  }
  return neg ? "-" + out : out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest scientific form that reads back exactly.
  char buf[64];
  // Tries one more digit each round until the text parses back to v. The last round has 17
  // significant digits, enough for any double, so buf ends up exact even without the break.
  for (int prec = 0; prec < 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  std::string sci = buf;
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string mant = sci.substr(0, e);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  std::string out;
  // From here on the value is digits with a decimal point after the first one, times 10^exp. Very
  // small and very large values keep the exponent, written with at least two digits, as in
  // "1e+21".
  if (exp < -4 || exp >= 21) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += ebuf;
  } else if (exp < 0) {
    // For 0.05 the digits are "5" and exp is -2, so one zero is inserted after "0.".
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // The digits end at or before the decimal point, so zeros fill the gap: 1500 has digits "15"
    // and exp 3, which needs two more.
    out = digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits: 12.5 has "125" and exp 1, so it is split after two
    // digits.
    out = digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
          digits.substr(static_cast<size_t>(exp) + 1);
  }
  return neg ? "-" + out : out;
}

std::string VFormat(std::string_view format, const std::vector<FmtArg>& args, Error* wrapped) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool left = false, zero = false;
    // Flags may come in any order and be repeated. '+', '#' and ' ' are accepted but change
    // nothing, so %+v and %#v print the same as %v. Leading zeros are consumed here, so the width
    // below starts at a non-zero digit.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') {
        left = true;
      } else if (f == '0') {
        zero = true;
      } else if (f != '+' && f != '#' && f != ' ') {
        break;
      }
    }
    int width = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      width = width * 10 + (format[i++] - '0');
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    // A literal percent sign takes no argument, so this must come before the check for a missing
    // one.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    std::string text;
    switch (verb) {
      case 'q':
        text = Quote(PlainText(a));
        break;
      case 'x':
        text = HexText(a);
        break;
      case 'd':
        text = a.kind() == FmtArg::Kind::kDuration ? std::to_string(a.int_value()) : PlainText(a);
        break;
      case 'w':
        // Only the first real error is kept: a "no error" argument leaves *wrapped empty, so a
        // later %w can still fill it. The text is written either way.
        if (wrapped && a.error() && !*wrapped) *wrapped = *a.error();
        text = PlainText(a);
        break;
      default:  // s, v and anything else
        text = PlainText(a);
        break;
    }
    AppendPadded(&out, text, width, left, zero && !left);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += PlainText(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace corvane::base
