// Reads what `kubectl corvane status` needs from the cluster, read-only: the
// claims, the PVs and the events, each by one paged list (or, for one named
// claim, a get of the claim and of its PV and a list of its namespace's
// events). Also finds the kubeconfig as kubectl does. Thread-compatible.
#pragma once

#include <string>

#include "cmd/kubectl-corvane/claim_status.h"
#include "cmd/kubectl-corvane/options.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/kubeapi/client.h"
#include "pkg/kubeapi/config.h"

namespace corvane::status {

// The cluster configuration of the options: --kubeconfig, else the first
// existing file of KUBECONFIG, else ~/.kube/config, else the pod's
// in-cluster credentials; with --context, that context. `*ns` becomes the
// namespace to look in: -n, else the context's, else "default".
base::Error LoadConfig(const Options& opts, kube::RestConfig* config, std::string* ns);

// Lists every item of `r` in `ns` ("" for all namespaces), `chunk` items a
// request, following the continue tokens. Each item keeps only the fields
// that BuildStatus reads (`r` says which), so that a large cluster does not
// sit in memory whole.
base::Error ListAll(const base::Context& ctx, kube::Client& client, const kube::Resource& r,
                    const std::string& ns, int64_t chunk, std::vector<nlohmann::json>* items);

// The fields of an item of `r` that BuildStatus reads.
nlohmann::json Trim(const kube::Resource& r, nlohmann::json&& item);

// Everything BuildStatus needs for the options, read under `ctx`. `ns` is
// "" with -A.
base::Error FetchView(const base::Context& ctx, kube::Client& client, const Options& opts,
                      const std::string& ns, ClusterView* view);

}  // namespace corvane::status
