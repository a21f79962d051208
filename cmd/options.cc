/*
 * Binds each command line option to a field of Settings or log::Options and then parses the
 * arguments into those fields. ParseCommandLine builds a flag set that lives only for the call,
 * has DefineSettings and DefineLogOptions register pointers into the caller's structs, and parses
 * last. Registration also resets the fields to the defaults of a fresh struct, so anything stored
 * in them earlier is lost. Options with types of the logger's own go through LogValue, which
 * adapts a parser and printer pair to flags::Value.
 */
#include "cmd/options.h"

#include <memory>
#include <string_view>
#include <vector>

#include "pkg/flags/flag_set.h"

namespace corvane::cmd {
namespace {

using std::chrono::nanoseconds;

// A logging option whose value the logger parses and prints itself.
template <typename T>
class LogValue : public flags::Value {
 public:
  using Parser = base::Error (*)(std::string_view, T*);
  using Printer = std::string (*)(const T&);

  // Keeps a bare pointer and does not own the target, so *p has to outlive the flag set that holds
  // this object. Both function pointers are called without a check and must not be null.
  LogValue(T* p, Parser parse, Printer print) : p_(p), parse_(parse), print_(print) {}
  std::string String() const override { return print_(*p_); }
  // The parser writes straight into the target, so a repeated option is parsed onto whatever the
  // earlier one left there.
  base::Error Set(std::string_view text) override { return parse_(text, p_); }
  // Prints a value-initialized T and ignores *p_, so the result stays the same after Set; for
  // int32_t it is the text for 0.
  std::string ZeroString() const override { return print_(T{}); }

 private:
  T* p_;
  Parser parse_;
  Printer print_;
};

// T is deduced from p alone, because LogValue<T>::Parser is a non-deduced context. The parser and
// printer must then convert to exactly that type's function pointers.
template <typename T>
flags::ValuePtr MakeLogValue(T* p, typename LogValue<T>::Parser parse,
                             typename LogValue<T>::Printer print) {
  return std::make_unique<LogValue<T>>(p, parse, print);
}

// These wrappers give each printer the exact const T& signature LogValue stores; the argument type
// picks the right log::String.
std::string PrintVerbosity(const int32_t& v) { return log::VerbosityString(v); }
std::string PrintSeverity(const log::Severity& s) { return log::String(s); }
std::string PrintVModule(const std::vector<log::VModuleEntry>& v) { return log::String(v); }
std::string PrintBacktraceAt(const log::BacktraceAt& at) { return log::String(at); }

void DefineSettings(flags::FlagSet& fs, Settings* s) {
  // The defaults come from the member initializers in options.h, so a changed default takes effect
  // here by itself. Help texts that spell out a default, such as the 15 seconds of the lease
  // duration, have to be edited by hand.
  const Settings d;
  fs.StringVar(&s->clientConfigUrl, "client-config-url", d.clientConfigUrl,
               "URL to build a client config from. Either this or kubeconfig needs to be set if "
               "the provisioner is being run out of cluster.");
  fs.StringVar(&s->kubeConfig, "kubeconfig", d.kubeConfig, "Absolute path to the kubeconfig");
  fs.DurationVar(&s->resyncPeriod, "resync-period", d.resyncPeriod, "Resync period for cache");
  fs.IntVar(&s->workers, "workers", d.workers,
            "Concurrency to process multiple modification requests");
  fs.StringVar(&s->csiAddress, "csi-address", d.csiAddress, "Address of the CSI driver socket.");
  fs.DurationVar(&s->timeout, "timeout", d.timeout, "Timeout for waiting for CSI driver socket.");
  // Only stored; printing a version is left to whoever reads the settings.
  fs.BoolVar(&s->showVersion, "version", d.showVersion, "Show version");
  fs.DurationVar(&s->retryIntervalStart, "retry-interval-start", d.retryIntervalStart,
                 "Initial retry interval of failed volume modification. It exponentially "
                 "increases with each failure, up to retry-interval-max.");
  fs.DurationVar(&s->retryIntervalMax, "retry-interval-max", d.retryIntervalMax,
                 "Maximum retry interval of failed volume modification.");
  fs.BoolVar(&s->enableLeaderElection, "leader-election", d.enableLeaderElection,
             "Enable leader election.");
  fs.StringVar(&s->leaderElectionNamespace, "leader-election-namespace",
               d.leaderElectionNamespace,
               "Namespace where the leader election resource lives. Defaults to the pod "
               "namespace if not set.");
  fs.DurationVar(&s->leaderElectionLeaseDuration, "leader-election-lease-duration",
                 d.leaderElectionLeaseDuration,
                 "Duration, in seconds, that non-leader candidates will wait to force acquire "
                 "leadership. Defaults to 15 seconds.");
  fs.DurationVar(&s->leaderElectionRenewDeadline, "leader-election-renew-deadline",
                 d.leaderElectionRenewDeadline,
                 "Duration, in seconds, that the acting leader will retry refreshing leadership "
                 "before giving up. Defaults to 10 seconds.");
  fs.DurationVar(&s->leaderElectionRetryPeriod, "leader-election-retry-period",
                 d.leaderElectionRetryPeriod,
                 "Duration, in seconds, the LeaderElector clients should wait between tries of "
                 "actions. Defaults to 5 seconds.");
  fs.StringVar(&s->httpEndpoint, "http-endpoint", d.httpEndpoint,
               "The TCP network address where the HTTP server for diagnostics, including "
               "metrics and leader election health check, will listen (example: `:8080`). The "
               "default is empty string, which means the server is disabled. Only one of "
               "`--metrics-address` and `--http-endpoint` can be set.");
  fs.StringVar(&s->metricsPath, "metrics-path", d.metricsPath,
               "The HTTP path where prometheus metrics will be exposed. Default is `/metrics`.");
  fs.Float64Var(&s->kubeAPIQPS, "kube-api-qps", d.kubeAPIQPS,
                "QPS to use while communicating with the kubernetes apiserver. Defaults to 5.0.");
  fs.IntVar(&s->kubeAPIBurst, "kube-api-burst", d.kubeAPIBurst,
            "Burst to use while communicating with the kubernetes apiserver. Defaults to 10.");
}

void DefineLogOptions(flags::FlagSet& fs, log::Options* o) {
  const log::Options d;
  fs.StringVar(&o->log_dir, "log_dir", d.log_dir,
               "If non-empty, write log files in this directory (no effect when "
               "-logtostderr=true)");
  fs.StringVar(&o->log_file, "log_file", d.log_file,
               "If non-empty, use this log file (no effect when -logtostderr=true)");
  // Unsigned, so -1 is rejected as a parse error while 0 is accepted and means no limit.
  fs.UintVar(&o->log_file_max_size, "log_file_max_size", d.log_file_max_size,
             "Defines the maximum size a log file can grow to (no effect when "
             "-logtostderr=true). Unit is megabytes. If the value is 0, the maximum file size "
             "is unlimited.");
  fs.BoolVar(&o->logtostderr, "logtostderr", d.logtostderr,
             "log to standard error instead of files");
  fs.BoolVar(&o->alsologtostderr, "alsologtostderr", d.alsologtostderr,
             "log to standard error as well as files (no effect when -logtostderr=true)");
  // Var takes no default, unlike the typed calls above, so the reset is done by hand before each
  // of the four LogValue options. Without it a reused struct would keep its old verbosity.
  o->verbosity = d.verbosity;
  fs.Var(MakeLogValue(&o->verbosity, log::ParseVerbosity, PrintVerbosity), "v",
         "number for the log level verbosity");
  fs.BoolVar(&o->add_dir_header, "add_dir_header", d.add_dir_header,
             "If true, adds the file directory to the header of the log messages");
  fs.BoolVar(&o->skip_headers, "skip_headers", d.skip_headers,
             "If true, avoid header prefixes in the log messages");
  fs.BoolVar(&o->one_output, "one_output", d.one_output,
             "If true, only write logs to their native severity level (vs also writing to each "
             "lower severity level; no effect when -logtostderr=true)");
  fs.BoolVar(&o->skip_log_headers, "skip_log_headers", d.skip_log_headers,
             "If true, avoid headers when opening log files (no effect when "
             "-logtostderr=true)");
  o->stderrthreshold = d.stderrthreshold;
  fs.Var(MakeLogValue(&o->stderrthreshold, log::ParseSeverity, PrintSeverity), "stderrthreshold",
         "logs at or above this threshold go to stderr when writing to files and stderr (no "
         "effect when -logtostderr=true or -alsologtostderr=true)");
  // Drops entries left from earlier use; ctrl*=3 then yields the single entry {"ctrl*", 3}.
  o->vmodule = d.vmodule;
  fs.Var(MakeLogValue(&o->vmodule, log::ParseVModule, PrintVModule), "vmodule",
         "comma-separated list of pattern=N settings for file-filtered logging");
  o->log_backtrace_at = d.log_backtrace_at;
  fs.Var(MakeLogValue(&o->log_backtrace_at, log::ParseBacktraceAt, PrintBacktraceAt),
         "log_backtrace_at", "when logging hits line file:N, emit a stack trace");
}

}  // namespace

base::Error ParseCommandLine(int argc, const char* const* argv, Settings* settings,
                             log::Options* log_options, std::ostream& err, const ExitFunc& exit) {
  // An empty argv is tolerated: with argc 0 the name falls back to corvane and the loop below adds
  // nothing.
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "corvane";
  flags::FlagSet fs(program, flags::ErrorHandling::kExitOnError);
  // Output and exit have to be in place before parsing, since kExitOnError reports a bad command
  // line through them.
  fs.SetOutput(err);
  fs.SetExit(exit);
  DefineSettings(fs, settings);
  DefineLogOptions(fs, log_options);
  // Logging goes to standard error unless the command line says otherwise.
  if (base::Error e = fs.Set("logtostderr", "true")) return e;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return fs.Parse(args);
}

}  // namespace corvane::cmd
