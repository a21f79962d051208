#include "cmd/kubectl-corvane/options.h"

#include <cstdlib>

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

base::Error ParseOptions(const std::vector<std::string>& args, Options* out) {
  Options opts;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + long(i) + 1, args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    // Split "--flag=value" and "-nvalue" / "-n=value".
    std::string name, value;
    bool hasValue = false;
    if (arg.rfind("--", 0) == 0) {
      size_t eq = arg.find('=');
      name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        hasValue = true;
      }
    } else {
      name = arg.substr(1, 1);
      if (arg.size() > 2) {
        value = arg.substr(arg[2] == '=' ? 3 : 2);
        hasValue = true;
      }
    }
    auto takeValue = [&](std::string* into) -> base::Error {
      if (!hasValue) {
        if (i + 1 >= args.size()) return base::Errorf("flag needs an argument: %s", arg);
        value = args[++i];
      }
      *into = value;
      return {};
    };
    auto boolFlag = [&](bool* into) -> base::Error {
      if (!hasValue || value == "true") {
        *into = true;
      } else if (value == "false") {
        *into = false;
      } else {
        return base::Errorf("invalid argument %q for %q flag", value, arg);
      }
      return {};
    };
    base::Error err;
    if (name == "h" || name == "help") {
      opts.help = true;
    } else if (name == "n" || name == "namespace") {
      err = takeValue(&opts.namespace_);
    } else if (name == "A" || name == "all-namespaces") {
      err = boolFlag(&opts.allNamespaces);
    } else if (name == "kubeconfig") {
      err = takeValue(&opts.kubeconfig);
    } else if (name == "context") {
      err = takeValue(&opts.context);
    } else if (name == "driver") {
      std::string d;
      err = takeValue(&d);
      if (!err) opts.drivers.insert(d);
    } else if (name == "o" || name == "output") {
      std::string o;
      err = takeValue(&o);
      if (err) return err;
      if (o == "wide") {
        opts.output = Output::kWide;
      } else if (o == "json") {
        opts.output = Output::kJson;
      } else {
        return base::Errorf(
            "unable to match a printer suitable for the output format %q, allowed formats are: "
            "json,wide",
            o);
      }
    } else if (name == "chunk-size") {
      std::string n;
      err = takeValue(&n);
      if (err) return err;
      char* end = nullptr;
      long long v = std::strtoll(n.c_str(), &end, 10);
      if (n.empty() || *end != 0 || v < 0)
        return base::Errorf("invalid argument %q for %q flag", n, arg);
      opts.chunkSize = v;
    } else {
      return base::Errorf("unknown flag: %s", arg);
    }
    if (err) return err;
  }
  if (opts.help) {
    *out = opts;
    return {};
  }
  if (positional.empty()) return base::Error::New("a command is required: status");
  opts.command = positional[0];
  if (opts.command != "status")
    return base::Errorf("unknown command %q for \"kubectl corvane\"", opts.command);
  if (positional.size() > 2) return base::Error::New("status takes at most one claim name");
  if (positional.size() == 2) opts.claim = positional[1];
  if (opts.allNamespaces && !opts.claim.empty()) {
    return base::Error::New("a claim name cannot be given together with --all-namespaces");
  }
  if (opts.allNamespaces && !opts.namespace_.empty()) {
    // As in kubectl, -A wins over -n.
    opts.namespace_.clear();
  }
  *out = opts;
  return {};
}

}  // namespace corvane::status
