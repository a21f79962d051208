/*
 * Pins the exact text that Quote, FormatDuration, FormatFloat, Sprintf and Errorf produce, which
 * follows Go's notation. The first three are checked through tables of input and wanted text; the
 * last two are checked call by call, because their arguments differ in number and type. The Errorf
 * test also follows the chain of causes behind an error.
 */
#include "pkg/base/format.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(QuoteTest, EscapesLikeGo) {
  struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"\xC2\x85", R"("\u0085")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Below a second the unit changes (1500us gives "1.5ms"); from a minute up, zero seconds stay
// visible ("10m0s"). INT64_MIN has no positive counterpart in 64 bits, so its row catches a plain
// negation.
TEST(FormatDurationTest, MatchesGoNotation) {
  using namespace std::chrono;
  struct {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {minutes(10), "10m0s"},
      {seconds(15), "15s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(300), "300ms"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {nanoseconds(7), "7ns"},
      {hours(2) + minutes(45), "2h45m0s"},
      {-seconds(90), "-1m30s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

// The exponent form begins at 1e21 and below 1e-4, hence the rows on both sides of each limit.
TEST(FormatFloatTest, ShortestForm) {
  struct {
    double in;
    const char* want;
  } cases[] = {{5, "5"}, {0.1, "0.1"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
               {0.00001, "1e-05"}, {-2.5, "-2.5"}, {100, "100"}, {0.0001, "0.0001"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
  }
}

TEST(SprintfTest, Verbs) {
  Error err = Error::New("boom");
  EXPECT_EQ(Sprintf("%s/%v/%q", "a", "b", "c\"d"), R"(a/b/"c\"d")");
  EXPECT_EQ(Sprintf("n=%d x=%x h=%x", 42, 255, 1024u), "n=42 x=ff h=400");
  EXPECT_EQ(Sprintf("%04d%02d", 7, 3), "000703");
  EXPECT_EQ(Sprintf("%v %v %v", true, 2.5, std::chrono::minutes(10)), "true 2.5 10m0s");
  EXPECT_EQ(Sprintf("err: %v", err), "err: boom");
  EXPECT_EQ(Sprintf("100%% %s", "done"), "100% done");
  // A mismatch between verbs and arguments shows up in the text.
  EXPECT_EQ(Sprintf("%s %s", "only"), "only %!s(MISSING)");
  EXPECT_EQ(Sprintf("none", "extra"), "none%!(EXTRA extra)");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
}

TEST(ErrorfTest, WrapKeepsCause) {
  Error deadline = Error::DeadlineExceeded();
  Error outer = Errorf("failed to connect to CSI driver: %w", deadline);
  EXPECT_EQ(outer.message(), "failed to connect to CSI driver: context deadline exceeded");
  EXPECT_TRUE(outer.Is(kContextDomain, kDeadlineExceeded));
  EXPECT_EQ(outer.cause().message(), "context deadline exceeded");

  Error plain = Errorf("can't patch PV %s with %v", "pv-1", deadline);
  EXPECT_FALSE(plain.Is(kContextDomain, kDeadlineExceeded)) << "%v must not keep the cause";

  Error coded = Error::Coded(kGrpcDomain, 14, "rpc error: code = Unavailable desc = x");
  // Find has to pass through two wrappers to reach code 14.
  Error twice = Errorf("a: %w", Errorf("b: %w", coded));
  EXPECT_EQ(twice.Find(kGrpcDomain).code(), 14);
  EXPECT_FALSE(twice.Find(kHttpDomain));
}

}  // namespace
}  // namespace corvane::base
