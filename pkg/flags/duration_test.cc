/*
 * Checks the duration parser through two tables, one of texts it must accept with their exact
 * nanosecond values and one of texts it must refuse with their exact messages. Both loops preload
 * the result with a marker value, so a parse that skips the write on success, or writes on
 * failure, is caught.
 */
#include "pkg/flags/duration.h"

#include <limits>

#include <gtest/gtest.h>

namespace corvane::flags {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// The long fractions exercise the point where digits stop counting: of 0.830103483285477580700 the
// first 19 digits, 8301034832854775807, fit below 2^63 and the last two zeros are read but
// dropped. The minimum, -9223372036854775808ns, passes because the magnitude 2^63 is allowed once
// a minus sign was seen.
TEST(DurationTest, Accepted) {
  struct {
    const char* in;
    nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xC2\xB5s", 12us},  // µ, the micro sign
      {"12\xCE\xBCs", 12us},  // μ, the Greek letter
      {"13ms", 13ms},
      {"14s", 14s},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"9223372036.854775807s", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // No case expects -1, so the zero cases also fail if nothing is written.
    nanoseconds got(-1);
    base::Error err = ParseDuration(c.in, &got);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(got.count(), c.want.count());
  }
}

// The limits are tested one step too far: 9223372036854775.808us adds up to exactly 2^63 ns, one
// more than a positive result can hold, and 9223372036854775807ns1ns reaches the same sum through
// two terms.
TEST(DurationTest, Rejected) {
  struct {
    const char* in;
    const char* message;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"15", R"(time: missing unit in duration "15")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 2m", R"(time: unknown unit "h " in duration "1h 2m")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      // Two halves of the magnitude must not wrap around to zero.
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"NaN", R"(time: invalid duration "NaN")"},
      {"1\xC3\xBC", R"(time: unknown unit "\xc3\xbc" in duration "1\xc3\xbc")"},
      {"\"1\"", R"(time: invalid duration "\"1\"")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    nanoseconds got(7);
    base::Error err = ParseDuration(c.in, &got);
    // Stops the whole test at the first text that is accepted, since there is then no error whose
    // message could be compared.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(got.count(), 7);
  }
}

}  // namespace
}  // namespace corvane::flags
