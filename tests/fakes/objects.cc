/*
 * Builds the JSON of volumes and claims and turns it into typed objects. PvJson and PvcJson return
 * plain JSON, which a test can still change before it sends it or passes it to CachedPv or
 * CachedPvc. Those two share Cached, which adds the server's fields, writes the JSON out as text
 * and parses that with the type's own FromJson.
 */
#include "tests/fakes/objects.h"

#include <stdexcept>

namespace corvane::fakes {
namespace {

using nlohmann::json;

// Fills in what the API server adds on create.
void AddServerFields(json& obj) {
  auto& meta = obj["metadata"];
  // Only missing fields are filled, so a test can choose its own uid. The name "pv-1" gives
  // "uid-pv-1", and no name gives "uid-".
  if (!meta.contains("uid")) meta["uid"] = "uid-" + meta.value("name", "");
  if (!meta.contains("resourceVersion")) meta["resourceVersion"] = "1";
}

template <typename T>
std::shared_ptr<T> Cached(json obj) {
  AddServerFields(obj);
  std::shared_ptr<T> parsed;
  if (base::Error err = T::FromJson(obj.dump(), &parsed))
    throw std::runtime_error("a test's " + obj.value("kind", std::string("object")) +
                             " does not parse: " + err.message());
  return parsed;
}

}  // namespace

json PvJson(const std::string& name, const std::string& driver, const std::string& handle,
            const json& annotations, const std::string& claim) {
  json pv = {{"apiVersion", "v1"},
             {"kind", "PersistentVolume"},
             {"metadata", {{"name", name}}},
             {"spec",
              {{"capacity", {{"storage", "1Gi"}}},
               {"accessModes", {"ReadWriteOnce"}},
               {"csi", {{"driver", driver}, {"volumeHandle", handle}}}}}};
  if (!annotations.empty()) pv["metadata"]["annotations"] = annotations;
  if (!claim.empty()) {
    // "team/data" has its slash at 4, which gives namespace "team" and name "data". Without a
    // slash, npos + 1 wraps to 0 and both become the whole string.
    const size_t slash = claim.find('/');
    pv["spec"]["claimRef"] = {{"namespace", claim.substr(0, slash)},
                              {"name", claim.substr(slash + 1)}};
    // Set only with a claim: an unbound volume has no status at all.
    pv["status"] = {{"phase", "Bound"}};
  }
  return pv;
}

json PvcJson(const std::string& ns, const std::string& name, const std::string& volume,
             const json& annotations, const std::string& phase) {
  json pvc = {
      {"apiVersion", "v1"},
      {"kind", "PersistentVolumeClaim"},
      {"metadata", {{"name", name}, {"namespace", ns}}},
      {"spec",
       {{"accessModes", {"ReadWriteOnce"}}, {"resources", {{"requests", {{"storage", "1Gi"}}}}}}},
      {"status", json::object()}};
  if (!annotations.empty()) pvc["metadata"]["annotations"] = annotations;
  if (!volume.empty()) pvc["spec"]["volumeName"] = volume;
  if (!phase.empty()) pvc["status"]["phase"] = phase;
  return pvc;
}

std::shared_ptr<kube::PersistentVolume> CachedPv(json pv) {
  return Cached<kube::PersistentVolume>(std::move(pv));
}

std::shared_ptr<kube::PersistentVolumeClaim> CachedPvc(json pvc) {
  return Cached<kube::PersistentVolumeClaim>(std::move(pvc));
}

}  // namespace corvane::fakes
