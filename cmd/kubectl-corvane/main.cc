// kubectl-corvane: a kubectl plugin (kubectl finds it on the PATH) that shows
// where the volume modification requests on claims stand. It only reads
// from the cluster (get and list).
//
// Exit status: 0 on success, 1 when the cluster cannot be reached or
// answers with an error, 2 on a command-line error.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/kubectl-corvane/claim_status.h"
#include "cmd/kubectl-corvane/cluster_view.h"
#include "cmd/kubectl-corvane/options.h"
#include "cmd/kubectl-corvane/render.h"
#include "pkg/kubeapi/rest_client.h"

namespace corvane::status {
namespace {

int Run(const std::vector<std::string>& args) {
  Options opts;
  if (base::Error err = ParseOptions(args, &opts)) {
    std::cerr << "error: " << err.message() << "\nSee 'kubectl corvane --help' for usage.\n";
    return 2;
  }
  if (opts.help) {
    std::cout << Usage();
    return 0;
  }
  kube::RestConfig config;
  std::string ns;
  if (base::Error err = LoadConfig(opts, &config, &ns)) {
    std::cerr << "error: " << err.message() << "\n";
    return 1;
  }
  if (opts.allNamespaces) ns.clear();
  kube::ClientOptions clientOptions;
  clientOptions.connectTimeout = std::chrono::seconds(10);
  clientOptions.requestTimeout = std::chrono::seconds(60);
  clientOptions.maxRetries = 3;
  kube::ClientPtr client;
  if (base::Error err = kube::NewClient(config, clientOptions, &client)) {
    std::cerr << "error: " << err.message() << "\n";
    return 1;
  }
  ClusterView view;
  // The plugin reads once and ends: its requests live as long as its
  // process, which an interrupt ends.
  if (base::Error err = FetchView(base::Context::Background(), *client, opts, ns, &view)) {
    std::cerr << "error: " << err.message() << " (server " << config.host << ")\n";
    return 1;
  }
  const auto claims = BuildStatus(view, opts.drivers);
  const auto now = std::chrono::system_clock::now();
  if (opts.output == Output::kJson) {
    std::cout << RenderJson(claims, now);
    return 0;
  }
  if (claims.empty()) {
    if (opts.allNamespaces) {
      std::cerr << "No modification requests found.\n";
    } else {
      std::cerr << "No modification requests found in " << ns << " namespace.\n";
    }
    return 0;
  }
  std::cout << RenderTable(claims, opts.output == Output::kWide, opts.allNamespaces, now);
  return 0;
}

}  // namespace
}  // namespace corvane::status

int main(int argc, char** argv) {
  return corvane::status::Run(std::vector<std::string>(argv + 1, argv + argc));
}
