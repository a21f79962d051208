/*
 * Table tests for the number and boolean parsers, which report through a status and an output
 * pointer. They check the status of every case, and the output value wherever the status is not a
 * syntax error, because an out-of-range number still yields the nearest limit or an infinity. The
 * float table is kept apart from NaN, which needs its own check.
 */
#include "pkg/flags/strconv.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace corvane::flags {
namespace {

TEST(StrconvTest, ParseInt) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct {
    const char* in;
    // The width decides the limits. With 32 bits the cutoff is 2^31 = 2147483648: that magnitude
    // is refused as a positive number and clamped to 2147483647, but accepted with a minus sign,
    // because the negative side reaches one further.
    int bits;
    NumError err;
    int64_t want;
  } cases[] = {
      {"0", 64, NumError::kNone, 0},
      {"42", 64, NumError::kNone, 42},
      {"+42", 64, NumError::kNone, 42},
      {"-42", 64, NumError::kNone, -42},
      {"0x1F", 64, NumError::kNone, 31},
      {"0X1f", 64, NumError::kNone, 31},
      {"0o17", 64, NumError::kNone, 15},
      {"017", 64, NumError::kNone, 15},
      {"0b101", 64, NumError::kNone, 5},
      {"-0x10", 64, NumError::kNone, -16},
      {"1_000", 64, NumError::kNone, 1000},
      {"0x_ff", 64, NumError::kNone, 255},
      {"0_17", 64, NumError::kNone, 15},
      {"9223372036854775807", 64, NumError::kNone, kMax},
      {"-9223372036854775808", 64, NumError::kNone, kMin},
      {"9223372036854775808", 64, NumError::kRange, kMax},
      {"-9223372036854775809", 64, NumError::kRange, kMin},
      {"99999999999999999999", 64, NumError::kRange, kMax},
      // An overflow is seen before a later bad digit, as Go does.
      {"99999999999999999999x", 64, NumError::kRange, kMax},
      {"2147483648", 32, NumError::kRange, 2147483647},
      {"-2147483648", 32, NumError::kNone, -2147483648LL},
      {"", 64, NumError::kSyntax, 0},
      {"-", 64, NumError::kSyntax, 0},
      {"+-1", 64, NumError::kSyntax, 0},
      {"12a", 64, NumError::kSyntax, 0},
      {"08", 64, NumError::kSyntax, 0},
      {"0x", 64, NumError::kSyntax, 0},
      {"0b102", 64, NumError::kSyntax, 0},
      {"1.5", 64, NumError::kSyntax, 0},
      {" 1", 64, NumError::kSyntax, 0},
      {"_1", 64, NumError::kSyntax, 0},
      {"1_", 64, NumError::kSyntax, 0},
      {"1__0", 64, NumError::kSyntax, 0},
      {"0x1_", 64, NumError::kSyntax, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    int64_t got = 0;
    EXPECT_EQ(ParseInt(c.in, c.bits, &got), c.err);
    // A syntax error promises no output value, so the want column of those rows is only a filler.
    // For kRange it holds the clamped limit.
    if (c.err != NumError::kSyntax) {
      EXPECT_EQ(got, c.want);
    }
  }
}

// The largest value and the next one differ only in the last digit. Before it, n is
// 1844674407370955161, just below the cutoff; multiplying by 10 and adding 5 gives the maximum,
// while adding 6 wraps to 0, which is smaller than n and so is reported as out of range. Signs are
// refused, even a plus.
TEST(StrconvTest, ParseUint) {
  struct {
    const char* in;
    NumError err;
    uint64_t want;
  } cases[] = {
      {"18446744073709551615", NumError::kNone, std::numeric_limits<uint64_t>::max()},
      {"0xffffffffffffffff", NumError::kNone, std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", NumError::kRange, std::numeric_limits<uint64_t>::max()},
      {"0x10000000000000000", NumError::kRange, std::numeric_limits<uint64_t>::max()},
      {"1800", NumError::kNone, 1800},
      {"-1", NumError::kSyntax, 0},
      {"+1", NumError::kSyntax, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    uint64_t got = 0;
    EXPECT_EQ(ParseUint(c.in, 64, &got), c.err);
    if (c.err != NumError::kSyntax) {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Overflow and underflow are treated differently: 1e400 is out of range and yields infinity, while
// 1e-400 becomes 0 without an error. An underscore must have a digit after it, so "1_e5" is
// refused although "1_000.5" is accepted.
TEST(StrconvTest, ParseFloat) {
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    const char* in;
    NumError err;
    double want;
  } cases[] = {
      {"5", NumError::kNone, 5},
      {"0.1", NumError::kNone, 0.1},
      {"-2.5e3", NumError::kNone, -2500},
      {"1E-2", NumError::kNone, 0.01},
      {".5", NumError::kNone, 0.5},
      {"5.", NumError::kNone, 5},
      {"1_000.5", NumError::kNone, 1000.5},
      {"0x1p-2", NumError::kNone, 0.25},
      {"0X1.8P1", NumError::kNone, 3},
      {"inf", NumError::kNone, inf},
      {"+Inf", NumError::kNone, inf},
      {"-infinity", NumError::kNone, -inf},
      {"1e-400", NumError::kNone, 0},
      {"1e400", NumError::kRange, inf},
      {"-1e400", NumError::kRange, -inf},
      {"", NumError::kSyntax, 0},
      {".", NumError::kSyntax, 0},
      {"1e", NumError::kSyntax, 0},
      {"1e+", NumError::kSyntax, 0},
      {"1.2.3", NumError::kSyntax, 0},
      {"0x1", NumError::kSyntax, 0},  // hexadecimal needs its p exponent
      {"0x", NumError::kSyntax, 0},
      {"infin", NumError::kSyntax, 0},
      {"+nan", NumError::kSyntax, 0},
      {"1_e5", NumError::kSyntax, 0},
      {"_1", NumError::kSyntax, 0},
      {"1f", NumError::kSyntax, 0},
      {" 1", NumError::kSyntax, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    double got = 0;
    EXPECT_EQ(ParseFloat(c.in, &got), c.err);
    if (c.err != NumError::kSyntax) {
      // Exact comparison works here, because the expected literals and the parsed text round to
      // the same double and infinities of one sign compare equal.
      EXPECT_EQ(got, c.want);
    }
  }
  // NaN is unequal even to itself, so it cannot be a row of the table.
  double nan = 0;
  EXPECT_EQ(ParseFloat("NaN", &nan), NumError::kNone);
  EXPECT_TRUE(std::isnan(nan));
}

TEST(StrconvTest, ParseBool) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts at the opposite of the expected result, so a parser that returned true without
    // writing would be caught.
    bool b = false;
    EXPECT_TRUE(ParseBool(t, &b)) << t;
    EXPECT_TRUE(b) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_TRUE(ParseBool(f, &b)) << f;
    EXPECT_FALSE(b) << f;
  }
  for (const char* bad : {"", "yes", "tRUE", "2", " true", "on"}) {
    bool b = true;
    EXPECT_FALSE(ParseBool(bad, &b)) << bad;
    // A refused text must leave the output as it was, hence still true.
    EXPECT_TRUE(b) << bad;
  }
}

}  // namespace
}  // namespace corvane::flags
