// The command line of kubectl-corvane, parsed the way kubectl parses its
// own: flags before or after the arguments, "--flag=value" or "--flag value",
// short forms -n, -A and -o. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace corvane::status {

enum class Output { kTable, kWide, kJson };

struct Options {
  bool help = false;
  std::string command;         // "status"
  std::string claim;           // one claim's name, or "" for all
  std::string namespace_;      // -n; "" means the kubeconfig context's
  bool allNamespaces = false;  // -A
  std::string kubeconfig;      // --kubeconfig; "" means KUBECONFIG, then ~/.kube/config
  std::string context;         // --context; "" means the current context
  Output output = Output::kTable;
  std::set<std::string> drivers;  // --driver: whose requests count on claims without a PV
  int64_t chunkSize = 500;        // items per list request
};

// Parses the arguments after the program name. An error says what is wrong
// in kubectl's words ("unknown flag: --foo").
base::Error ParseOptions(const std::vector<std::string>& args, Options* out);

// The help text (`kubectl corvane --help`).
std::string Usage();

}  // namespace corvane::status
