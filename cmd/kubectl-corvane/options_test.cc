/*
 * Runs ParseOptions over two tables of command lines: accepted ones with the option values they
 * must produce, and rejected ones with a piece of the expected message. Only the parser runs, so
 * neither a cluster nor a kubeconfig is needed.
 */
#include "cmd/kubectl-corvane/options.h"

#include <gtest/gtest.h>

namespace corvane::status {
namespace {

// The rows cover flags before and after the command, values attached or separate, -A clearing the
// namespace given by -n, and "--" turning "-odd-name" into a claim name.
TEST(PluginOptionsTest, KubectlHabits) {
  struct {
    std::vector<std::string> args;
    const char* claim;
    const char* ns;
    bool all;
    Output output;
    const char* kubeconfig;
    const char* context;
  } cases[] = {
      {{"status"}, "", "", false, Output::kTable, "", ""},
      {{"status", "data", "-n", "apps"}, "data", "apps", false, Output::kTable, "", ""},
      {{"-napps", "status", "data"}, "data", "apps", false, Output::kTable, "", ""},
      {{"status", "--namespace=apps", "-o", "wide"}, "", "apps", false, Output::kWide, "", ""},
      {{"status", "-A", "-ojson"}, "", "", true, Output::kJson, "", ""},
      {{"status", "--all-namespaces", "-n", "apps"}, "", "", true, Output::kTable, "", ""},
      {{"status", "--kubeconfig", "/k", "--context=lab"},
       "",
       "",
       false,
       Output::kTable,
       "/k",
       "lab"},
      {{"status", "--output=json", "--", "-odd-name"},
       "-odd-name",
       "",
       false,
       Output::kJson,
       "",
       ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // Rows have no names, so a failure is identified by its command line.
    SCOPED_TRACE(joined);
    Options o;
    base::Error err = ParseOptions(c.args, &o);
    // Stops the whole test, since the fields of a failed parse say nothing; the EXPECT lines below
    // let later rows run.
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(o.command, "status");
    EXPECT_EQ(o.claim, c.claim);
    EXPECT_EQ(o.namespace_, c.ns);
    EXPECT_EQ(o.allNamespaces, c.all);
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.kubeconfig, c.kubeconfig);
    EXPECT_EQ(o.context, c.context);
  }
}

TEST(PluginOptionsTest, ErrorsSayWhatIsWrong) {
  struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "a command is required: status"},
      {{"describe"}, "unknown command \"describe\" for \"kubectl corvane\""},
      {{"status", "--watch"}, "unknown flag: --watch"},
      {{"status", "-n"}, "flag needs an argument: -n"},
      {{"status", "-o", "yaml"}, "allowed formats are: json,wide"},
      {{"status", "a", "b"}, "at most one claim name"},
      {{"status", "a", "-A"}, "cannot be given together with --all-namespaces"},
      {{"status", "--chunk-size=many"}, "invalid argument \"many\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Options o;
    base::Error err = ParseOptions(c.args, &o);
    ASSERT_TRUE(err);
    // A substring match, so a row needs to pin only the telling part of a message.
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
  }
  // Help is accepted without a command, although an empty command line is an error above.
  Options o;
  ASSERT_FALSE(ParseOptions({"--help"}, &o));
  EXPECT_TRUE(o.help);
}

}  // namespace
}  // namespace corvane::status
