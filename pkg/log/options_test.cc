/*
 * Checks the option parsers against tables of input, expected value and expected error text, then
 * the default options and the texts made from option values. In the tables an empty error text
 * means that parsing must succeed. Every output variable starts with a known old value, so each
 * row tests two things: the result on success, and that a failed parse leaves the old value in
 * place. The last test feeds the texts back into the parsers and expects equal values.
 */
#include "pkg/log/options.h"

#include <gtest/gtest.h>

namespace corvane::log {
namespace {

TEST(ParseVerbosityTest, Table) {
  struct {
    const char* text;
    int32_t want;
    const char* error;
  } cases[] = {
      {"0", 0, ""},
      {"6", 6, ""},
      {"+3", 3, ""},
      {"-1", -1, ""},
      {"007", 7, ""},
      {"2147483647", 2147483647, ""},
      {"-2147483648", INT32_MIN, ""},
      {"", 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"x", 0, R"(strconv.ParseInt: parsing "x": invalid syntax)"},
      {"+", 0, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"1.5", 0, R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {"0x10", 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"1_0", 0, R"(strconv.ParseInt: parsing "1_0": invalid syntax)"},
      {" 1", 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"2147483648", 0, R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"-2147483649", 0, R"(strconv.ParseInt: parsing "-2147483649": value out of range)"},
      {"99999999999999999999", 0,
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      // The range check fires at the digit that overflows, before a later
      // bad character is seen; below the limit the bad character wins.
      {"4294967296x", 0, R"(strconv.ParseInt: parsing "4294967296x": value out of range)"},
      {"3000000000x", 0, R"(strconv.ParseInt: parsing "3000000000x": invalid syntax)"},
      {"a\"b", 0, R"(strconv.ParseInt: parsing "a\"b": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects 12345, so finding it after an error proves that nothing was written, and
    // finding it after a success would show that the result was never stored.
    int32_t v = 12345;
    base::Error err = ParseVerbosity(c.text, &v);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(v, *c.error ? 12345 : c.want);
  }
}

TEST(ParseSeverityTest, Table) {
  struct {
    const char* text;
    int want;
    const char* error;
  } cases[] = {
      {"INFO", 0, ""},
      {"warning", 1, ""},
      {"Error", 2, ""},
      {"fAtAl", 3, ""},
      {"0", 0, ""},
      {"3", 3, ""},
      // Numbers beyond the named severities are kept as given.
      {"7", 7, ""},
      {"-1", -1, ""},
      {"", 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"debug", 0, R"(strconv.ParseInt: parsing "debug": invalid syntax)"},
      {"WARN", 0, R"(strconv.ParseInt: parsing "WARN": invalid syntax)"},
      {"9999999999", 0, R"(strconv.ParseInt: parsing "9999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts as 1, the value that must still be there after each failing row.
    Severity s = Severity::kWarning;
    base::Error err = ParseSeverity(c.text, &s);
    EXPECT_EQ(err.message(), c.error);
    // Compared as integers because rows such as 7 and -1 have no named severity.
    EXPECT_EQ(static_cast<int>(s), *c.error ? 1 : c.want);
  }
}

TEST(ParseVModuleTest, Table) {
  constexpr const char* kSyntax = "syntax error: expect comma-separated list of filename=N";
  struct {
    const char* text;
    std::vector<VModuleEntry> want;
    const char* error;
  } cases[] = {
      {"", {}, ""},
      {"controller=5", {{"controller", 5}}, ""},
      {"csi_*=4,sync=6", {{"csi_*", 4}, {"sync", 6}}, ""},
      {",a=1,,b=2,", {{"a", 1}, {"b", 2}}, ""},
      {"a=0,b=+2", {{"b", 2}}, ""},
      {"a", {}, kSyntax},
      {"a=", {}, kSyntax},
      {"=1", {}, kSyntax},
      {"a=1=2", {}, kSyntax},
      {"a=x", {}, kSyntax},
      {"a=1,b", {}, kSyntax},
      {"a=99999999999", {}, kSyntax},
      {"a=-1", {}, "negative value for vmodule level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The old entry serves both outcomes. On success it must be gone, even for the empty text,
    // which gives an empty list, so the parser replaces and does not append. On error it must be
    // the only entry left, even for "a=1,b", where the first item is valid.
    std::vector<VModuleEntry> got = {{"old", 1}};
    base::Error err = ParseVModule(c.text, &got);
    EXPECT_EQ(err.message(), c.error);
    if (*c.error) {
      EXPECT_EQ(got, (std::vector<VModuleEntry>{{"old", 1}})) << "left unchanged on error";
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ParseBacktraceAtTest, Table) {
  constexpr const char* kSyntax = "syntax error: expect file.go:234";
  struct {
    const char* text;
    BacktraceAt want;
    const char* error;
  } cases[] = {
      {"controller.cc:210", {"controller.cc", 210}, ""},
      {"main.go:1", {"main.go", 1}, ""},
      {"", {}, ""},
      {"controller:210", {}, kSyntax},
      {"controller.cc", {}, kSyntax},
      {"controller.cc:", {}, kSyntax},
      {"a.cc:1:2", {}, kSyntax},
      {"a.cc:x", {}, kSyntax},
      {"a.cc:0", {}, "negative or zero value for level"},
      {"a.cc:-4", {}, "negative or zero value for level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The empty text counts as a success and must replace this location with the unset one, while
    // the failing rows must leave it alone.
    BacktraceAt got{"old.cc", 9};
    base::Error err = ParseBacktraceAt(c.text, &got);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(got, *c.error ? (BacktraceAt{"old.cc", 9}) : c.want);
  }
}

TEST(OptionsTest, DefaultsAndTheirTexts) {
  Options o;
  EXPECT_TRUE(o.logtostderr);
  EXPECT_EQ(o.log_file_max_size, 1800u);
  EXPECT_EQ(VerbosityString(o.verbosity), "0");
  // The severity is shown as its number, so the default kError reads "2" and not "ERROR".
  EXPECT_EQ(String(o.stderrthreshold), "2");
  EXPECT_EQ(String(o.vmodule), "");
  EXPECT_EQ(String(o.log_backtrace_at), ":0");

  EXPECT_EQ(VerbosityString(-3), "-3");
  EXPECT_EQ(String(std::vector<VModuleEntry>{{"a*", 1}, {"b", 3}}), "a*=1,b=3");
  EXPECT_EQ(String(BacktraceAt{"x.cc", 12}), "x.cc:12");
  // A number without a name is printed as it is.
  EXPECT_EQ(String(static_cast<Severity>(7)), "7");
}

TEST(OptionsTest, TextsReadBackToTheSameValue) {
  std::vector<VModuleEntry> vm;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that parsing
  // succeeded. The wildcards are kept as plain text in the pattern, which lets them survive the
  // trip through String.
  ASSERT_FALSE(ParseVModule("x=1,y?z*=4", &vm));
  std::vector<VModuleEntry> again;
  ASSERT_FALSE(ParseVModule(String(vm), &again));
  // Equality covers pattern, level and order of the entries. Both levels are above 0, as a setting
  // with level 0 would already be dropped by the first parse.
  EXPECT_EQ(again, vm);

  BacktraceAt at;
  ASSERT_FALSE(ParseBacktraceAt("f.cc:77", &at));
  BacktraceAt at2;
  ASSERT_FALSE(ParseBacktraceAt(String(at), &at2));
  EXPECT_EQ(at2, at);
}

}  // namespace
}  // namespace corvane::log
