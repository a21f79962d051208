/*
 * Checks ParseCommandLine from end to end: the usage listing, the defaults, the path of each value
 * into its field, and the messages for bad input. Parse runs one command line with its output and
 * exit status captured, and each test inspects the resulting Parsed. Since the substitute exit
 * function returns instead of ending the process, error cases can run in a loop within one test
 * process. The listing is compared with a golden file, which must change together with the options
 * and help texts.
 */
#include "cmd/options.h"

#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

namespace corvane::cmd {
namespace {

using namespace std::chrono_literals;

// Parses a command line with output and exit captured.
struct Parsed {
  base::Error err;
  // Stays empty when exit is never called, which tells a normal return from exit(0).
  std::optional<int> exit_status;
  std::string output;
  Settings settings;
  log::Options log;
};

// Takes args by value because the program name is inserted in front; ParseCommandLine skips
// argv[0] when it parses.
Parsed Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "corvane");
  Parsed p;
  std::ostringstream out;
  // argc bounds the reads, so the array needs no terminating null pointer. The lambda only records
  // the status and returns, which lets the error come back in p.err.
  p.err = ParseCommandLine(static_cast<int>(args.size()), args.data(), &p.settings, &p.log, out,
                           [&](int status) { p.exit_status = status; });
  p.output = out.str();
  return p;
}

// Needs CORVANE_SOURCE_DIR in the environment. A file that cannot be opened gives an empty string,
// so the comparisons fail rather than being skipped.
std::string Golden() {
  std::ifstream in(std::string(std::getenv("CORVANE_SOURCE_DIR")) + "/cmd/testdata/usage.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Help counts as a requested exit with status 0, and the listing is the entire output, with no
// error line before it.
TEST(OptionsTest, UsageListingMatchesGolden) {
  Parsed p = Parse({"-help"});
  EXPECT_EQ(p.exit_status, 0);
  EXPECT_EQ(p.output, Golden());
}

TEST(OptionsTest, Defaults) {
  Parsed p = Parse({});
  ASSERT_FALSE(p.err);
  const Settings& s = p.settings;
  EXPECT_EQ(s.clientConfigUrl, "");
  EXPECT_EQ(s.kubeConfig, "");
  EXPECT_EQ(s.resyncPeriod, 10min);
  EXPECT_EQ(s.workers, 10);
  EXPECT_EQ(s.csiAddress, "/run/csi/socket");
  EXPECT_EQ(s.timeout, 10s);
  EXPECT_FALSE(s.showVersion);
  EXPECT_EQ(s.retryIntervalStart, 1s);
  EXPECT_EQ(s.retryIntervalMax, 5min);
  EXPECT_FALSE(s.enableLeaderElection);
  EXPECT_EQ(s.leaderElectionLeaseDuration, 15s);
  EXPECT_EQ(s.leaderElectionRenewDeadline, 10s);
  EXPECT_EQ(s.leaderElectionRetryPeriod, 5s);
  EXPECT_EQ(s.httpEndpoint, "");
  EXPECT_EQ(s.metricsPath, "/metrics");
  EXPECT_EQ(s.kubeAPIQPS, 5.0);
  EXPECT_EQ(s.kubeAPIBurst, 10);
  // Comes from the Set call in ParseCommandLine, whatever default log::Options has.
  EXPECT_TRUE(p.log.logtostderr);
  EXPECT_EQ(p.log.log_file_max_size, 1800u);
  EXPECT_EQ(p.log.stderrthreshold, log::Severity::kError);
  EXPECT_EQ(p.output, "");
}

// Mixes the accepted forms: one or two dashes, the value after = or as the next argument, and
// booleans with no value. Values are converted on the way, so 1h30m is compared as 90 minutes and
// 0x20 as 32. The plain word rest ends option parsing.
TEST(OptionsTest, EveryOptionReachesItsSetting) {
  Parsed p = Parse({"--client-config-url=https://api:6443", "-kubeconfig", "/etc/kc",
                    "--resync-period=1h30m", "-workers=0x20", "--csi-address=/csi/sock",
                    "--timeout", "250ms", "--retry-interval-start=2s",
                    "--retry-interval-max=10m", "--leader-election",
                    "--leader-election-namespace=other", "--leader-election-lease-duration=30s",
                    "--leader-election-renew-deadline=20s", "--leader-election-retry-period=1s",
                    "--http-endpoint=:8080", "--metrics-path=/m", "--kube-api-qps=0.1",
                    "--kube-api-burst=20", "--logtostderr=false", "--alsologtostderr",
                    "--log_dir=/var/log/c", "--log_file=/tmp/x.log", "--log_file_max_size=0",
                    "-v=4", "--add_dir_header", "--skip_headers", "--one_output",
                    "--skip_log_headers", "--stderrthreshold=warning", "--vmodule=ctrl*=3",
                    "--log_backtrace_at=sync.cc:42", "rest", "--version"});
  ASSERT_FALSE(p.err) << p.err.message();
  const Settings& s = p.settings;
  EXPECT_EQ(s.clientConfigUrl, "https://api:6443");
  EXPECT_EQ(s.kubeConfig, "/etc/kc");
  EXPECT_EQ(s.resyncPeriod, 90min);
  EXPECT_EQ(s.workers, 32);
  EXPECT_EQ(s.csiAddress, "/csi/sock");
  EXPECT_EQ(s.timeout, 250ms);
  EXPECT_EQ(s.retryIntervalStart, 2s);
  EXPECT_EQ(s.retryIntervalMax, 10min);
  EXPECT_TRUE(s.enableLeaderElection);
  EXPECT_EQ(s.leaderElectionNamespace, "other");
  EXPECT_EQ(s.leaderElectionLeaseDuration, 30s);
  EXPECT_EQ(s.leaderElectionRenewDeadline, 20s);
  EXPECT_EQ(s.leaderElectionRetryPeriod, 1s);
  EXPECT_EQ(s.httpEndpoint, ":8080");
  EXPECT_EQ(s.metricsPath, "/m");
  EXPECT_EQ(s.kubeAPIQPS, 0.1);
  EXPECT_EQ(s.kubeAPIBurst, 20);
  EXPECT_FALSE(s.showVersion);  // after "rest": not parsed
  const log::Options& l = p.log;
  EXPECT_FALSE(l.logtostderr);  // the command line wins over the built-in true
  EXPECT_TRUE(l.alsologtostderr);
  EXPECT_EQ(l.log_dir, "/var/log/c");
  EXPECT_EQ(l.log_file, "/tmp/x.log");
  EXPECT_EQ(l.log_file_max_size, 0u);
  EXPECT_EQ(l.verbosity, 4);
  EXPECT_TRUE(l.add_dir_header);
  EXPECT_TRUE(l.skip_headers);
  EXPECT_TRUE(l.one_output);
  EXPECT_TRUE(l.skip_log_headers);
  EXPECT_EQ(l.stderrthreshold, log::Severity::kWarning);
  EXPECT_EQ(l.vmodule, (std::vector<log::VModuleEntry>{{"ctrl*", 3}}));
  EXPECT_EQ(l.log_backtrace_at, (log::BacktraceAt{"sync.cc", 42}));
}

// A bare 15 fails for a duration because it has no unit, and an empty next argument still counts
// as the value. 1e309 is well formed but exceeds the range of a double, hence its different
// message. An undefined option is reported the same way, with status 2.
TEST(OptionsTest, BadValuesExit2) {
  struct {
    std::vector<const char*> args;
    const char* message;
  } cases[] = {
      {{"--leader-election-lease-duration=15"},
       R"(invalid value "15" for flag -leader-election-lease-duration: parse error)"},
      {{"--resync-period", ""}, R"(invalid value "" for flag -resync-period: parse error)"},
      {{"--timeout=NaN"}, R"(invalid value "NaN" for flag -timeout: parse error)"},
      {{"--kube-api-burst=1e3"}, R"(invalid value "1e3" for flag -kube-api-burst: parse error)"},
      {{"--kube-api-qps=1e309"},
       R"(invalid value "1e309" for flag -kube-api-qps: value out of range)"},
      {{"--log_file_max_size=-1"},
       R"(invalid value "-1" for flag -log_file_max_size: parse error)"},
      {{"--v=x"}, R"(invalid value "x" for flag -v: strconv.ParseInt: parsing "x": invalid syntax)"},
      {{"--stderrthreshold=LOUD"},
       R"(invalid value "LOUD" for flag -stderrthreshold: strconv.ParseInt: parsing "LOUD": invalid syntax)"},
      {{"--vmodule=controller"},
       R"(invalid value "controller" for flag -vmodule: syntax error: expect comma-separated list of filename=N)"},
      {{"--log_backtrace_at=controller.cc"},
       R"(invalid value "controller.cc" for flag -log_backtrace_at: syntax error: expect file.go:234)"},
      {{"--logtostderr=no"}, R"(invalid boolean value "no" for -logtostderr: parse error)"},
      {{"--metrics-address=:9090"}, "flag provided but not defined: -metrics-address"},
  };
  const std::string usage = Golden();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Parsed p = Parse(c.args);
    ASSERT_TRUE(p.err);
    EXPECT_EQ(p.err.message(), c.message);
    EXPECT_EQ(p.exit_status, 2);
    // Message first, then a newline and the full usage listing, with nothing else around them.
    EXPECT_EQ(p.output, std::string(c.message) + "\n" + usage);
  }
}

}  // namespace
}  // namespace corvane::cmd
