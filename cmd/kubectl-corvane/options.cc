#include "cmd/kubectl-corvane/options.h"

#include <cstdlib>
#include <optional>

#include "pkg/base/format.h"

namespace corvane::status {

std::string Usage() {
  return R"(Shows volume modification requests on PersistentVolumeClaims: per attribute
the value requested on the claim and the value its PV records as applied,
where each request stands, and the claim's latest modification event.

Usage:
  kubectl corvane status [CLAIM] [-n NAMESPACE | -A] [-o wide|json] [flags]

States:
  Applied        the PV records every requested value
  Pending        a requested value is not applied yet (see the event for a failure)
  RefusedByVAC   not applied: the claim or its PV names a VolumeAttributesClass
  NotBound       the claim is not bound to a PV yet
  PVMissing      the claim names a PV that does not exist

Flags:
  -n, --namespace NAME     the claims' namespace (default: the context's, else "default")
  -A, --all-namespaces     claims of every namespace
  -o, --output FORMAT      "wide" (adds volume, driver, class) or "json"
      --kubeconfig PATH    the kubeconfig (default: $KUBECONFIG, else ~/.kube/config)
      --context NAME       the kubeconfig context to use (default: the current one)
      --driver NAME        count NAME/<attribute> annotations as requests on claims
                           without a PV (repeatable; default: the provisioner
                           annotation, else every driver the PVs name)
      --chunk-size N       items per list request (default 500)
  -h, --help               this text
)";
}

namespace {

// A flag as written: "--name=value", "--name", "-nvalue", "-n=value" or "-n".
struct Flag {
  std::string text;                  // the argument as given, for messages
  std::string name;                  // without the dashes
  std::optional<std::string> value;  // when given in the same argument
};

Flag SplitFlag(const std::string& arg) {
  Flag flag{arg, "", std::nullopt};
  if (arg.rfind("--", 0) == 0) {
    const size_t eq = arg.find('=');
    flag.name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (eq != std::string::npos) flag.value = arg.substr(eq + 1);
  } else {
    flag.name = arg.substr(1, 1);
    if (arg.size() > 2) flag.value = arg.substr(arg[2] == '=' ? 3 : 2);
  }
  return flag;
}

// The arguments, read from left to right; a flag may take the next one as
// its value.
class Arguments {
 public:
  explicit Arguments(const std::vector<std::string>& args) : args_(args) {}

  bool Done() const { return next_ >= args_.size(); }
  const std::string& Next() { return args_[next_++]; }
  // Takes every argument not read yet.
  std::vector<std::string> Rest() {
    std::vector<std::string> rest(args_.begin() + long(next_), args_.end());
    next_ = args_.size();
    return rest;
  }

  // The value of `flag`: the text given with it, else the next argument,
  // whatever it looks like (as kubectl takes "-n -A").
  base::Error ValueOf(const Flag& flag, std::string* into) {
    if (flag.value) {
      *into = *flag.value;
    } else if (Done()) {
      return base::Errorf("flag needs an argument: %s", flag.text);
    } else {
      *into = Next();
    }
    return {};
  }

 private:
  const std::vector<std::string>& args_;
  size_t next_ = 0;
};

// A boolean flag stands alone or says "=true" or "=false"; it never takes
// the next argument.
base::Error BoolValueOf(const Flag& flag, bool* into) {
  if (!flag.value || *flag.value == "true") {
    *into = true;
  } else if (*flag.value == "false") {
    *into = false;
  } else {
    return base::Errorf("invalid argument %q for %q flag", *flag.value, flag.text);
  }
  return {};
}

base::Error ParseOutput(const std::string& format, Output* into) {
  if (format == "wide") {
    *into = Output::kWide;
  } else if (format == "json") {
    *into = Output::kJson;
  } else {
    return base::Errorf(
        "unable to match a printer suitable for the output format %q, allowed formats are: "
        "json,wide",
        format);
  }
  return {};
}

base::Error ParseChunkSize(const Flag& flag, const std::string& text, int64_t* into) {
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || v < 0)
    return base::Errorf("invalid argument %q for %q flag", text, flag.text);
  *into = v;
  return {};
}

// Sets what `flag` says in `opts`, taking its value from `args` when it is
// not written with the flag.
base::Error ApplyFlag(const Flag& flag, Arguments& args, Options* opts) {
  const std::string& name = flag.name;
  if (name == "h" || name == "help") {
    opts->help = true;
    return {};
  }
  if (name == "n" || name == "namespace") return args.ValueOf(flag, &opts->namespace_);
  if (name == "A" || name == "all-namespaces") return BoolValueOf(flag, &opts->allNamespaces);
  if (name == "kubeconfig") return args.ValueOf(flag, &opts->kubeconfig);
  if (name == "context") return args.ValueOf(flag, &opts->context);
  std::string value;
  if (name == "driver") {
    if (base::Error err = args.ValueOf(flag, &value)) return err;
    opts->drivers.insert(value);
    return {};
  }
  if (name == "o" || name == "output") {
    if (base::Error err = args.ValueOf(flag, &value)) return err;
    return ParseOutput(value, &opts->output);
  }
  if (name == "chunk-size") {
    if (base::Error err = args.ValueOf(flag, &value)) return err;
    return ParseChunkSize(flag, value, &opts->chunkSize);
  }
  return base::Errorf("unknown flag: %s", flag.text);
}

// Applies the flags to `opts` and collects the other arguments, in order,
// into `positional`; everything after "--" is positional.
base::Error ReadFlags(const std::vector<std::string>& argv, Options* opts,
                      std::vector<std::string>* positional) {
  Arguments args(argv);
  while (!args.Done()) {
    const std::string& arg = args.Next();
    if (arg == "--") {
      std::vector<std::string> rest = args.Rest();
      positional->insert(positional->end(), rest.begin(), rest.end());
    } else if (arg.size() < 2 || arg[0] != '-') {
      positional->push_back(arg);  // "-" alone too
    } else if (base::Error err = ApplyFlag(SplitFlag(arg), args, opts)) {
      return err;
    }
  }
  return {};
}

// Takes the command and the claim from the positional arguments and
// settles the flags that go against each other.
base::Error ApplyPositional(const std::vector<std::string>& positional, Options* opts) {
  if (positional.empty()) return base::Error::New("a command is required: status");
  opts->command = positional[0];
  if (opts->command != "status")
    return base::Errorf("unknown command %q for \"kubectl corvane\"", opts->command);
  if (positional.size() > 2) return base::Error::New("status takes at most one claim name");
  if (positional.size() == 2) opts->claim = positional[1];
  if (opts->allNamespaces && !opts->claim.empty()) {
    return base::Error::New("a claim name cannot be given together with --all-namespaces");
  }
  if (opts->allNamespaces && !opts->namespace_.empty()) {
    // As in kubectl, -A wins over -n.
    opts->namespace_.clear();
  }
  return {};
}

}  // namespace

base::Error ParseOptions(const std::vector<std::string>& args, Options* out) {
  Options opts;
  std::vector<std::string> positional;
  if (base::Error err = ReadFlags(args, &opts, &positional)) return err;
  // Help needs no command: "kubectl corvane --help".
  if (!opts.help) {
    if (base::Error err = ApplyPositional(positional, &opts)) return err;
  }
  *out = opts;
  return {};
}

}  // namespace corvane::status
