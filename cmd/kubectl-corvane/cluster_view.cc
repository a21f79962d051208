/*
 * Turns the parsed options into a cluster configuration, and then the cluster's answers into a
 * ClusterView of JSON items. LoadConfig has to run first, because the client and the namespace
 * that FetchView takes come from its results. FetchView then either lists claims and volumes page
 * by page through ListAll, which cuts each item down with Trim, or gets one claim and the volume
 * it names. Both ways end with the list of events. The first error stops the reading, so a view
 * may be partly filled when an error comes back.
 */
#include "cmd/kubectl-corvane/cluster_view.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "pkg/base/format.h"

namespace corvane::status {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A path given in the options is returned without a look at the disk, so a mistyped one ends in a
// load error instead of silently picking another file. An empty result sends LoadConfig to the
// in-cluster credentials.
std::string FindKubeconfig(const Options& opts) {
  if (!opts.kubeconfig.empty()) return opts.kubeconfig;
  if (const char* env = std::getenv("KUBECONFIG"); env && *env) {
    // kubectl merges every file of the list; the first existing one is
    // where a context usually comes from, and all this tool reads.
    std::stringstream list(env);
    // Empty entries are skipped: "/a::/b" tries /a, then /b. When no entry exists, the search goes
    // on to the home directory.
    for (std::string file; std::getline(list, file, ':');) {
      // With an error_code, exists() does not throw; a path that cannot be examined counts as
      // missing.
      std::error_code ec;
      if (!file.empty() && fs::exists(file, ec)) return file;
    }
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    std::string file = std::string(home) + "/.kube/config";
    std::error_code ec;
    if (fs::exists(file, ec)) return file;
  }
  return "";
}

std::string PluralOf(const kube::Resource& r) { return std::string(r.plural); }

// `to[key]` = `from[key]`, moved, when present.
void Take(json& from, json& to, const char* key) {
  if (!from.is_object()) return;
  auto it = from.find(key);
  // The key stays behind in `from` with a moved-out value, so a key can be taken only once.
  if (it != from.end()) to[key] = std::move(*it);
}

}  // namespace

// `item` is consumed. Absent fields stay absent in the result, but "metadata" is always an object,
// and so are a claim's "spec" and "status".
json Trim(const kube::Resource& r, json&& item) {
  json out = json::object();
  json meta = json::object();
  if (auto m = item.find("metadata"); m != item.end()) {
    for (const char* key : {"name", "namespace", "uid", "annotations", "creationTimestamp"}) {
      Take(*m, meta, key);
    }
    // The in-tree translation reads a PV's zone labels.
    if (r.plural == kube::kPersistentVolumes.plural) Take(*m, meta, "labels");
  }
  out["metadata"] = std::move(meta);
  if (r.plural == kube::kPersistentVolumes.plural) {
    Take(item, out, "spec");  // the whole volume source, for the in-tree translation
  } else if (r.plural == kube::kPersistentVolumeClaims.plural) {
    json spec = json::object();
    if (auto s = item.find("spec"); s != item.end()) {
      Take(*s, spec, "volumeName");
      Take(*s, spec, "volumeAttributesClassName");
    }
    out["spec"] = std::move(spec);
    json status = json::object();
    if (auto s = item.find("status"); s != item.end()) Take(*s, status, "phase");
    out["status"] = std::move(status);
  } else {
    // Every resource other than volumes and claims lands here and is cut down to the fields of an
    // event; listing another kind needs a branch of its own.
    for (const char* key : {"involvedObject", "reason", "type", "message", "count", "lastTimestamp",
                            "firstTimestamp", "eventTime", "series"}) {
      Take(item, out, key);
    }
  }
  return out;
}

base::Error LoadConfig(const Options& opts, kube::RestConfig* config, std::string* ns) {
  const std::string file = FindKubeconfig(opts);
  if (file.empty()) {
    if (base::Error err = kube::InClusterConfig(config)) {
      return base::Errorf("no kubeconfig found (give --kubeconfig or set KUBECONFIG) and %v", err);
    }
  } else if (base::Error err = kube::LoadKubeconfigContext(file, opts.context, config)) {
    return err;
  }
  // A command-line tool of one user: a short burst of list requests, not
  // a controller's steady trickle.
  config->qps = 50;
  config->burst = 100;
  *ns = opts.namespace_.empty() ? config->namespace_ : opts.namespace_;
  // On success `*ns` is never empty; a caller that wants all namespaces clears it afterwards.
  if (ns->empty()) *ns = "default";
  return {};
}

base::Error ListAll(const base::Context& ctx, kube::Client& client, const kube::Resource& r,
                    const std::string& ns, int64_t chunk, std::vector<json>* items) {
  kube::ListOptions opts;
  opts.limit = chunk;
  // The token, not the item count, ends the loop. With a chunk of 500, 1200 items come as 500, 500
  // and 200, and the last page carries no token. Items are appended, so those of earlier pages
  // remain when a later request fails.
  do {
    std::string body;
    if (base::Error err = client.List(ctx, r, ns, opts, &body)) {
      return base::Errorf("cannot list %s: %w", PluralOf(r), err);
    }
    // With exceptions turned off, malformed text gives a discarded value, which the next check
    // turns into an error.
    json page = json::parse(body, nullptr, false);
    if (page.is_discarded() || !page.is_object()) {
      return base::Errorf("cannot list %s: the answer is not a JSON object", PluralOf(r));
    }
    if (auto it = page.find("items"); it != page.end() && it->is_array()) {
      for (auto& item : *it) items->push_back(Trim(r, std::move(item)));
    }
    // Cleared before the page is read: a page without metadata would otherwise keep the old token
    // and be requested again without end.
    opts.continueToken.clear();
    if (auto meta = page.find("metadata"); meta != page.end() && meta->is_object()) {
      opts.continueToken = meta->value("continue", "");
    }
  } while (!opts.continueToken.empty());
  return {};
}

base::Error FetchView(const base::Context& ctx, kube::Client& client, const Options& opts,
                      const std::string& ns, ClusterView* view) {
  if (opts.claim.empty()) {
    if (base::Error err = ListAll(ctx, client, kube::kPersistentVolumeClaims, ns, opts.chunkSize,
                                  &view->claims)) {
      return err;
    }
    // Volumes belong to no namespace, hence "" even when the claims are limited to one.
    if (base::Error err =
            ListAll(ctx, client, kube::kPersistentVolumes, "", opts.chunkSize, &view->volumes)) {
      return err;
    }
  } else {
    std::string body;
    if (base::Error err = client.Get(ctx, kube::kPersistentVolumeClaims, ns, opts.claim, &body)) {
      return base::Errorf("cannot get persistentvolumeclaim %q in namespace %q: %w", opts.claim, ns,
                          err);
    }
    json claim = json::parse(body, nullptr, false);
    if (!claim.is_object()) {
      return base::Errorf("cannot get persistentvolumeclaim %q: the answer is not a JSON object",
                          opts.claim);
    }
    // Must be read before `claim` is moved into the view. The contains() test also keeps
    // operator[] from adding an empty "spec".
    const std::string pv = claim.contains("spec") && claim["spec"].is_object()
                               ? claim["spec"].value("volumeName", "")
                               : "";
    // Pushed whole, without Trim: a single object costs little memory. Code reading the view
    // therefore meets both full and trimmed items.
    view->claims.push_back(std::move(claim));
    if (!pv.empty()) {
      // A 404 is not a failure here: the claim may name a volume that is gone, and `volumes` then
      // stays empty. Other errors end the read.
      base::Error err = client.Get(ctx, kube::kPersistentVolumes, "", pv, &body);
      if (!err) {
        json volume = json::parse(body, nullptr, false);
        if (!volume.is_object()) {
          return base::Errorf("cannot get persistentvolume %q: the answer is not a JSON object",
                              pv);
        }
        view->volumes.push_back(std::move(volume));
      } else if (!err.Is(base::kHttpDomain, 404)) {
        return base::Errorf("cannot get persistentvolume %q: %w", pv, err);
      }
    }
  }
  // Even for a single claim this lists the events of the whole namespace; "involvedObject" is what
  // ties an event to its claim.
  return ListAll(ctx, client, kube::kEvents, ns, opts.chunkSize, &view->events);
}

}  // namespace corvane::status
