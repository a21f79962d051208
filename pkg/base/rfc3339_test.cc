/*
 * Checks parsing and formatting of RFC 3339 times around one fixed instant, kTime, plus instants
 * near the epoch and far from it. Accepted and refused texts have a table each, and formatting is
 * run through both the returning and the appending function. The last test feeds formatted text
 * back to the parser.
 */
#include "pkg/base/rfc3339.h"

#include <gtest/gtest.h>

#include "pkg/base/format.h"

namespace corvane::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-01-02T03:04:05Z.
constexpr sys_seconds kTime{seconds(1767323045)};

// An offset is subtracted from the written time to get UTC: 04:34:05 at +01:30 is 03:04:05, and
// 22:04:05 on the 1st at -05:00 is 03:04:05 on the 2nd.
TEST(Rfc3339Test, ParsesWhatTheApiAndRfc3339Write) {
  struct {
    const char* text;
    system_clock::time_point want;
  } cases[] = {
      {"2026-01-02T03:04:05Z", kTime},
      {"2026-01-02t03:04:05z", kTime},
      {"2026-01-02T03:04:05.5Z", kTime + 500ms},
      {"2026-01-02T03:04:05.123456Z", kTime + 123456us},
      {"2026-01-02T03:04:05.1234567891Z", kTime + 123456789ns},  // tenth digit dropped
      {"2026-01-02T04:34:05+01:30", kTime},
      {"2026-01-01T22:04:05.25-05:00", kTime + 250ms},  // the day before, west of UTC
      {"1970-01-01T00:00:00Z", sys_seconds{}},
      {"1969-12-31T23:59:59Z", sys_seconds{-1s}},
      {"2024-02-29T00:00:00Z", sys_days{2024y / 2 / 29}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    system_clock::time_point got;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means the text was
    // accepted.
    ASSERT_FALSE(ParseRfc3339(c.text, &got));
    EXPECT_EQ(got, c.want);
  }
}

// The reason comes from the first check that fails, in the order shape, date, time of day,
// fraction, offset, trailing text, range. A row must therefore be valid up to the part it tests.
// The "+1" month shows that a sign does not count as a digit.
TEST(Rfc3339Test, RefusesWithAReason) {
  struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "want YYYY-MM-DDTHH:MM:SS"},
      {"yesterday", "want YYYY-MM-DDTHH:MM:SS"},
      {"2026-01-02 03:04:05Z", "want YYYY-MM-DDTHH:MM:SS"},
      {"2026-1-02T03:04:05Z", "want YYYY-MM-DDTHH:MM:SS"},
      {"2026-+1-02T03:04:05Z", "want YYYY-MM-DDTHH:MM:SS"},
      {"2026-02-30T03:04:05Z", "no such date"},
      {"2026-13-02T03:04:05Z", "no such date"},
      {"2026-01-02T24:00:00Z", "no such time of day"},
      {"2026-01-02T23:59:60Z", "no such time of day"},
      {"2026-01-02T03:04:05", "want \"Z\" or an offset such as +01:00"},
      {"2026-01-02T03:04:05.Z", "a fraction needs digits"},
      {"2026-01-02T03:04:05+0100", "want an offset such as +01:00"},
      {"2026-01-02T03:04:05+24:00", "offset out of range"},
      {"2026-01-02T03:04:05Zjunk", "text after the time"},
      {"2026-01-02T03:04:05+01:00 ", "text after the time"},
      {"9999-12-31T23:59:59Z", "out of the clock's range"},  // past 2262 in nanoseconds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const system_clock::time_point before = kTime;
    // Starting from a known value lets the last check prove that a refused text leaves the output
    // untouched.
    system_clock::time_point got = before;
    Error err = ParseRfc3339(c.text, &got);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), Quote(c.text) + " is not an RFC 3339 time: " + c.why);
    EXPECT_EQ(got, before);
  }
}

// Half a second before the epoch must round down to 23:59:59; cutting toward zero would give
// 1970-01-01T00:00:00Z. In the microsecond row, 1234567ns is 1234.567us and prints as .001234.
TEST(Rfc3339Test, FormatsInUtcAndCutsTheFraction) {
  struct {
    system_clock::time_point t;
    TimePrecision precision;
    const char* want;
  } cases[] = {
      {kTime, TimePrecision::kSeconds, "2026-01-02T03:04:05Z"},
      {kTime + 999ms, TimePrecision::kSeconds, "2026-01-02T03:04:05Z"},
      {kTime, TimePrecision::kMicroseconds, "2026-01-02T03:04:05.000000Z"},
      {kTime + 1234567ns, TimePrecision::kMicroseconds, "2026-01-02T03:04:05.001234Z"},
      {sys_seconds{-1s} + 500ms, TimePrecision::kSeconds, "1969-12-31T23:59:59Z"},
      {sys_days{2200y / 12 / 31} + 86399s, TimePrecision::kSeconds, "2200-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRfc3339(c.t, c.precision), c.want);
    // The prefix shows that appending keeps what the string already holds.
    std::string appended = "at ";
    AppendRfc3339(c.t, c.precision, &appended);
    EXPECT_EQ(appended, std::string("at ") + c.want);
  }
}

// What is written reads back as the same time, to the precision written.
TEST(Rfc3339Test, RoundTrips) {
  // The fraction has nine digits, so both precisions lose something: seconds drop all of it,
  // microseconds drop the last 789ns.
  const system_clock::time_point t = kTime + 123456789ns;
  struct {
    TimePrecision precision;
    system_clock::time_point want;
  } cases[] = {
      {TimePrecision::kSeconds, kTime},
      {TimePrecision::kMicroseconds, kTime + 123456us},
  };
  for (const auto& c : cases) {
    system_clock::time_point back;
    ASSERT_FALSE(ParseRfc3339(FormatRfc3339(t, c.precision), &back));
    EXPECT_EQ(back, c.want);
  }
}

}  // namespace
}  // namespace corvane::base
