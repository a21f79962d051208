/*
 * Drives FlagSet through its public calls: options are bound to variables, arguments go through
 * Parse, and the checks read the variables, the leftover arguments, the captured output and the
 * status given to the exit hook. The fixture replaces both output and exit, so an error that would
 * end the process under kExitOnError comes back as a return value. Two small Value subclasses
 * stand beside the built-in kinds and take the same path. Table cases share one FlagSet, so the
 * loops reset what an earlier case may have left behind.
 */
#include "pkg/flags/flag_set.h"

#include <optional>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace corvane::flags {
namespace {

using namespace std::chrono_literals;

// A custom kind: a comma-separated list that refuses empty items.
class ListValue : public Value {
 public:
  // Keeps only the pointer, so the vector must be alive whenever String or Set is called.
  explicit ListValue(std::vector<std::string>* items) : items_(items) {}
  std::string String() const override {
    std::string out;
    // The comma depends on the text built so far, not on an index. An empty first item would lose
    // its comma, but Set lets no such item in.
    for (const auto& item : *items_) out += (out.empty() ? "" : ",") + item;
    return out;
  }
  base::Error Set(std::string_view text) override {
    if (text.empty()) return base::Error::New("empty list");
    // The text is appended whole, without splitting at commas, and nothing is cleared first, so
    // repeating the option extends the list.
    items_->emplace_back(text);
    return {};
  }

 private:
  std::vector<std::string>* items_;
};

// A custom boolean kind that refuses to be switched on.
class NeverValue : public Value {
 public:
  std::string String() const override { return "false"; }
  // Compares with the exact word, so "0" and "f" are refused here although the built-in boolean
  // kind accepts them.
  base::Error Set(std::string_view text) override {
    return text == "false" ? base::Error() : base::Error::New("cannot be switched on");
  }
  // Being boolean lets a bare "-never" parse without an argument, which is how the tests reach the
  // "invalid boolean flag" message.
  bool IsBool() const override { return true; }
};

// Every built-in kind plus two custom ones, with output and exit captured.
class FlagSetTest : public ::testing::Test {
 protected:
  FlagSetTest() : set_("prog", ErrorHandling::kExitOnError) {
    set_.SetOutput(out_);
    // The hook records the status and returns, so Parse goes on to return its error and the test
    // can inspect it.
    set_.SetExit([this](int status) { exit_status_ = status; });
    set_.BoolVar(&verbose_, "verbose", false, "talk more");
    set_.IntVar(&workers_, "workers", 10, "worker count");
    set_.UintVar(&size_, "size", 1800, "size in MB");
    set_.Float64Var(&qps_, "qps", 5, "queries per second");
    set_.StringVar(&address_, "address", "/run/sock", "socket address");
    set_.DurationVar(&timeout_, "timeout", 10s, "time to wait");
    set_.Var(std::make_unique<ListValue>(&list_), "item", "one list item");
    set_.Var(std::make_unique<NeverValue>(), "never", "cannot be on");
  }

  // The stream and the status are declared before set_, so they exist before it is built and are
  // destroyed after it; set_ writes to both.
  std::ostringstream out_;
  // Empty means that the hook was not called, which must stay distinct from the status 0 that help
  // gives.
  std::optional<int> exit_status_;
  FlagSet set_;
  bool verbose_;
  int64_t workers_;
  uint64_t size_;
  double qps_;
  std::string address_;
  std::chrono::nanoseconds timeout_;
  std::vector<std::string> list_;
};

// Covers one and two dashes, "=value" against a separate argument, and where parsing stops. The
// first "--" is consumed, while "-", an empty string or a plain word stays as the first leftover
// argument.
TEST_F(FlagSetTest, Syntax) {
  struct {
    std::vector<std::string> args;
    bool verbose;
    int64_t workers;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, 10, {}},
      {{"-verbose"}, true, 10, {}},
      {{"--verbose"}, true, 10, {}},
      {{"-verbose=true", "--verbose=false"}, false, 10, {}},
      {{"--verbose=T"}, true, 10, {}},
      {{"--verbose=0"}, false, 10, {}},
      // A boolean does not take the next argument: it stops parsing there.
      {{"-verbose", "false"}, true, 10, {"false"}},
      {{"-workers=5"}, false, 5, {}},
      {{"--workers", "5"}, false, 5, {}},
      {{"-workers", "-3"}, false, -3, {}},
      {{"--workers=0x10"}, false, 16, {}},
      {{"-workers", "1", "-workers", "2"}, false, 2, {}},
      {{"-workers=1", "file", "-workers=2"}, false, 1, {"file", "-workers=2"}},
      {{"-workers=1", "--", "-workers=2"}, false, 1, {"-workers=2"}},
      {{"-workers=1", "-", "-workers=2"}, false, 1, {"-", "-workers=2"}},
      {{"", "-verbose"}, false, 10, {"", "-verbose"}},
      {{"--", "--"}, false, 10, {"--"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Values are put back by hand because an earlier case may have changed them: the case starting
    // with an empty string expects 10 workers right after one that set 1.
    verbose_ = false;
    workers_ = 10;
    EXPECT_FALSE(set_.Parse(c.args));
    EXPECT_EQ(verbose_, c.verbose);
    EXPECT_EQ(workers_, c.workers);
    // Leftovers must start afresh with each Parse: the case that leaves "false" is followed by one
    // that expects none.
    EXPECT_EQ(set_.Args(), c.rest);
    EXPECT_EQ(out_.str(), "");
    EXPECT_FALSE(exit_status_.has_value());
  }
}

TEST_F(FlagSetTest, EveryKindTakesItsValue) {
  ASSERT_FALSE(set_.Parse({"-size=0b11", "-qps", "0.1", "--address=", "-timeout", "1.5h",
                           "-item=a", "-item", "b=c"}));
  // The 0b prefix selects base 2, so 0b11 is 1 * 2 + 1 = 3.
  EXPECT_EQ(size_, 3u);
  EXPECT_EQ(qps_, 0.1);
  EXPECT_EQ(address_, "");
  EXPECT_EQ(timeout_, 90min);
  // "b=c" arrives as an argument of its own, so its equals sign is part of the value and does not
  // split it.
  EXPECT_EQ(list_, (std::vector<std::string>{"a", "b=c"}));
  // IsSet tells whether the option was given, not whether its value is non-empty: "--address="
  // counts.
  EXPECT_TRUE(set_.IsSet("address"));
  EXPECT_FALSE(set_.IsSet("workers"));
}

TEST_F(FlagSetTest, ErrorsPrintMessageThenUsageAndExit2) {
  struct {
    std::vector<std::string> args;
    // Options are named with one dash however they were typed, so "--timeout" is reported as
    // "-timeout", while a syntax error repeats the argument as given. A newline inside a value is
    // shown escaped, which keeps the message on one line.
    const char* message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Verbose"}, "flag provided but not defined: -Verbose"},
      {{"---verbose"}, "bad flag syntax: ---verbose"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=1"}, "bad flag syntax: --=1"},
      {{"-workers"}, "flag needs an argument: -workers"},
      {{"--timeout"}, "flag needs an argument: -timeout"},
      {{"-verbose=yes"}, R"(invalid boolean value "yes" for -verbose: parse error)"},
      {{"-verbose="}, R"(invalid boolean value "" for -verbose: parse error)"},
      {{"-never"}, "invalid boolean flag never: cannot be switched on"},
      {{"-never=1"}, R"(invalid boolean value "1" for -never: cannot be switched on)"},
      {{"-workers=ten"}, R"(invalid value "ten" for flag -workers: parse error)"},
      {{"-workers="}, R"(invalid value "" for flag -workers: parse error)"},
      {{"-workers", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -workers: value out of range)"},
      {{"-size=-1"}, R"(invalid value "-1" for flag -size: parse error)"},
      {{"-size=18446744073709551616"},
       R"(invalid value "18446744073709551616" for flag -size: value out of range)"},
      {{"-qps=fast"}, R"(invalid value "fast" for flag -qps: parse error)"},
      {{"-qps=1e999"}, R"(invalid value "1e999" for flag -qps: value out of range)"},
      {{"-timeout=15"}, R"(invalid value "15" for flag -timeout: parse error)"},
      {{"-timeout=NaN"}, R"(invalid value "NaN" for flag -timeout: parse error)"},
      {{"-item="}, R"(invalid value "" for flag -item: empty list)"},
      // The first error wins, whatever follows.
      {{"-workers=1", "-nope", "-h"}, "flag provided but not defined: -nope"},
      {{"-workers=x\ny"}, "invalid value \"x\\ny\" for flag -workers: parse error"},
  };
  // The expected usage text is rendered once by the same set into a separate stream. It must still
  // match after a case has set workers to 1, so the listing may depend only on the defaults taken
  // at definition.
  std::ostringstream usage;
  set_.SetOutput(usage);
  set_.Usage();
  set_.SetOutput(out_);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    out_.str("");
    // Without this reset, the 2 left by the previous case would satisfy the check even if the hook
    // were not called.
    exit_status_.reset();
    base::Error err = set_.Parse(c.args);
    ASSERT_TRUE(err);
    EXPECT_FALSE(IsHelp(err));
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(out_.str(), std::string(c.message) + "\n" + usage.str());
    // An empty optional is unequal to any number, so a hook that was not called fails here too.
    EXPECT_EQ(exit_status_, 2);
  }
}

TEST_F(FlagSetTest, HelpPrintsUsageAndExits0) {
  std::ostringstream usage;
  set_.SetOutput(usage);
  set_.Usage();
  set_.SetOutput(out_);
  for (const char* arg : {"-h", "--h", "-help", "--help", "-help=x"}) {
    SCOPED_TRACE(arg);
    out_.str("");
    exit_status_.reset();
    // The option before the help request shows that help is found midway; the unknown one after it
    // shows that parsing stops there, since it would otherwise give a different error.
    base::Error err = set_.Parse({"-workers=3", arg, "-nope"});
    EXPECT_TRUE(IsHelp(err));
    EXPECT_EQ(err.message(), "flag: help requested");
    // Unlike the other errors, help prints no message line before the usage.
    EXPECT_EQ(out_.str(), usage.str());
    EXPECT_EQ(exit_status_, 0);
  }
}

// The help names are special only while nobody has defined them; here "-h" sets a variable and
// prints nothing.
TEST_F(FlagSetTest, DefinedHelpIsAnOrdinaryOption) {
  bool h = false;
  set_.BoolVar(&h, "h", false, "my own h");
  EXPECT_FALSE(set_.Parse({"-h"}));
  EXPECT_TRUE(h);
  EXPECT_EQ(out_.str(), "");
}

TEST(FlagSetContinueTest, ReturnsErrorsWithoutExiting) {
  std::ostringstream out;
  // An empty program name makes the heading plain "Usage:" instead of "Usage of prog:".
  FlagSet set("", ErrorHandling::kContinueOnError);
  set.SetOutput(out);
  bool exited = false;
  set.SetExit([&](int) { exited = true; });
  int64_t n = 0;
  set.IntVar(&n, "n", 0, "a number");
  EXPECT_TRUE(set.Parse({"-n=x"}));
  EXPECT_TRUE(IsHelp(set.Parse({"-h"})));
  EXPECT_FALSE(exited);
  EXPECT_EQ(n, 0);  // a refused value changes nothing
  // Both calls write to the same stream: first the message with its usage, then the usage alone
  // for help. Continuing on error changes only the exit, not the printing.
  EXPECT_EQ(out.str(),
            "invalid value \"x\" for flag -n: parse error\nUsage:\n  -n int\n    \ta number\n"
            "Usage:\n  -n int\n    \ta number\n");
}

TEST(FlagSetDefineTest, ProgrammingErrorsThrow) {
  FlagSet set("prog");
  bool b;
  set.BoolVar(&b, "x", false, "");
  // Refused in turn are a duplicate name, a name with a leading dash and a name containing "=",
  // the two characters that the argument syntax uses itself.
  EXPECT_THROW(set.BoolVar(&b, "x", false, ""), std::logic_error);
  EXPECT_THROW(set.BoolVar(&b, "-y", false, ""), std::logic_error);
  EXPECT_THROW(set.BoolVar(&b, "a=b", false, ""), std::logic_error);
}

TEST_F(FlagSetTest, SetAndLookup) {
  EXPECT_FALSE(set_.Set("verbose", "true"));
  EXPECT_TRUE(verbose_);
  EXPECT_TRUE(set_.IsSet("verbose"));
  EXPECT_EQ(set_.Set("nope", "1").message(), "no such flag -nope");
  // Set returns the bare reason; the "invalid value ... for flag" wording appears only when the
  // error comes through Parse.
  EXPECT_EQ(set_.Set("workers", "x").message(), "parse error");
  // The listed default stays what it was at definition.
  const Flag* flag = set_.Lookup("verbose");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->def_value, "false");
  EXPECT_EQ(flag->value->String(), "true");
  EXPECT_EQ(set_.Lookup("nope"), nullptr);
}

TEST(FlagSetUsageTest, Listing) {
  std::ostringstream out;
  FlagSet set("/bin/prog");
  set.SetOutput(out);
  bool b1 = false, b2 = false, b3 = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s1, s2;
  std::chrono::nanoseconds d1{}, d2{};
  // Filled before the option is defined, so that its text "a" is listed as the default of a custom
  // kind.
  std::vector<std::string> list = {"a"};
  // Definition order differs from the expected listing, which is sorted by name.
  set.BoolVar(&b1, "x", false, "one letter");
  set.BoolVar(&b2, "yes", true, "on by default");
  // The first back-quoted word replaces the type name and loses its quotes in the text; a later
  // pair is left alone, as is a single unpaired quote.
  set.BoolVar(&b3, "no", false, "off by `default`, one `two` three");
  set.IntVar(&i, "int", -3, "a `count` of things");
  set.UintVar(&u, "uint", 0, "zero not shown");
  set.Float64Var(&f, "float", 0.25, "multi\nline");
  set.StringVar(&s1, "str", "say \"hi\"", "quoted default");
  set.StringVar(&s2, "empty", "", "one ` alone");
  set.DurationVar(&d1, "dur", 10min, "long");
  set.DurationVar(&d2, "zero-dur", {}, "");
  set.Var(std::make_unique<ListValue>(&list), "list", "custom kind");
  set.Usage();
  // Zero defaults (false, 0, an empty string, a zero duration) are not listed. A one-letter
  // boolean keeps its text on the same line, and each further line of a multi-line text is
  // indented like the first.
  EXPECT_EQ(out.str(),
            "Usage of /bin/prog:\n"
            "  -dur duration\n    \tlong (default 10m0s)\n"
            "  -empty string\n    \tone ` alone\n"
            "  -float float\n    \tmulti\n    \tline (default 0.25)\n"
            "  -int count\n    \ta count of things (default -3)\n"
            "  -list value\n    \tcustom kind (default a)\n"
            "  -no default\n    \toff by default, one `two` three\n"
            "  -str string\n    \tquoted default (default \"say \\\"hi\\\"\")\n"
            "  -uint uint\n    \tzero not shown\n"
            "  -x\tone letter\n"
            "  -yes\n    \ton by default (default true)\n"
            "  -zero-dur duration\n    \t\n");
}

}  // namespace
}  // namespace corvane::flags
