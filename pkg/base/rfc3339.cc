#include "pkg/base/rfc3339.h"

#include <cstdio>

#include "pkg/base/format.h"

namespace corvane::base {
namespace {

using std::chrono::system_clock;

// Reads the text of a timestamp from left to right.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return at_ == text_.size(); }

  // Takes the next character when it is `c`.
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++at_;
    return true;
  }
  // Takes the next character when it is the letter `upper` in either case.
  bool TakeLetter(char upper) { return Take(upper) || Take(char(upper - 'A' + 'a')); }

  // Takes exactly `count` decimal digits as a number.
  bool Number(int count, int* value) {
    *value = 0;
    for (int i = 0; i < count; ++i, ++at_) {
      if (!IsDigit()) return false;
      *value = *value * 10 + (text_[at_] - '0');
    }
    return true;
  }

  // Takes the digits of a fraction of a second (at least one), as
  // nanoseconds; digits past the ninth are read and dropped.
  bool Fraction(std::chrono::nanoseconds* value) {
    const size_t start = at_;
    int64_t ns = 0, scale = 100'000'000;
    for (; IsDigit(); ++at_, scale /= 10) ns += (text_[at_] - '0') * scale;
    *value = std::chrono::nanoseconds(ns);
    return at_ > start;
  }

 private:
  bool Peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool IsDigit() const { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; }

  const std::string_view text_;
  size_t at_ = 0;
};

// The seconds east of UTC of "Z" or "+hh:mm" / "-hh:mm".
Error ReadOffset(Reader& r, std::chrono::seconds* offset) {
  if (r.TakeLetter('Z')) {
    *offset = std::chrono::seconds(0);
    return {};
  }
  int sign;
  if (r.Take('+')) {
    sign = 1;
  } else if (r.Take('-')) {
    sign = -1;
  } else {
    return Error::New("want \"Z\" or an offset such as +01:00");
  }
  int hours, minutes;
  if (!r.Number(2, &hours) || !r.Take(':') || !r.Number(2, &minutes))
    return Error::New("want an offset such as +01:00");
  if (hours > 23 || minutes > 59) return Error::New("offset out of range");
  *offset = sign * (std::chrono::hours(hours) + std::chrono::minutes(minutes));
  return {};
}

}  // namespace

Error ParseRfc3339(std::string_view text, system_clock::time_point* out) {
  auto refuse = [&](std::string_view why) {
    return Errorf("%q is not an RFC 3339 time: %s", text, why);
  };
  Reader r(text);
  int year, month, day, hour, minute, second;
  if (!r.Number(4, &year) || !r.Take('-') || !r.Number(2, &month) || !r.Take('-') ||
      !r.Number(2, &day) || !r.TakeLetter('T') || !r.Number(2, &hour) || !r.Take(':') ||
      !r.Number(2, &minute) || !r.Take(':') || !r.Number(2, &second))
    return refuse("want YYYY-MM-DDTHH:MM:SS");
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(day)};
  if (!date.ok()) return refuse("no such date");
  if (hour > 23 || minute > 59 || second > 59) return refuse("no such time of day");
  std::chrono::nanoseconds fraction{0};
  if (r.Take('.') && !r.Fraction(&fraction)) return refuse("a fraction needs digits");
  std::chrono::seconds offset;
  if (Error err = ReadOffset(r, &offset)) return refuse(err.message());
  if (!r.AtEnd()) return refuse("text after the time");
  const std::chrono::sys_seconds utc = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                                       std::chrono::minutes(minute) +
                                       std::chrono::seconds(second) - offset;
  // A nanosecond clock spans the years 1678 to 2262 only; past that the
  // time would silently wrap around.
  if (utc <= std::chrono::ceil<std::chrono::seconds>(system_clock::time_point::min()) ||
      utc >= std::chrono::floor<std::chrono::seconds>(system_clock::time_point::max()))
    return refuse("out of the clock's range");
  *out = utc + std::chrono::duration_cast<system_clock::duration>(fraction);
  return {};
}

void AppendRfc3339(system_clock::time_point t, TimePrecision precision, std::string* out) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss time{secs - days};
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(date.year()),
                        unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                        int(time.minutes().count()), int(time.seconds().count()));
  if (precision == TimePrecision::kMicroseconds) {
    const auto micros = std::chrono::floor<std::chrono::microseconds>(t - secs);
    n += std::snprintf(buf + n, sizeof buf - n, ".%06d", int(micros.count()));
  }
  out->append(buf, size_t(n));
  out->push_back('Z');
}

std::string FormatRfc3339(system_clock::time_point t, TimePrecision precision) {
  std::string out;
  AppendRfc3339(t, precision, &out);
  return out;
}

}  // namespace corvane::base
