/*
 * Holds the constant table of served resources and finds entries in it by linear search. The table
 * is built once, on first use, and never changed, so the pointers and references handed out stay
 * valid and callers may keep them.
 */
#include "tools/apiserver-sim/resources.h"

namespace corvane::sim {

std::string ResourceType::ApiVersion() const {
  if (group.empty()) return std::string(version);
  return std::string(group) + "/" + std::string(version);
}

std::string ResourceType::QualifiedName() const {
  if (group.empty()) return std::string(name);
  return std::string(name) + "." + std::string(group);
}

const std::vector<ResourceType>& Resources() {
  // The namespaces entry must stay first, because NamespaceResource returns the front of the
  // table.
  static const std::vector<ResourceType> resources = {
      {"namespaces", "namespace", "Namespace", "", "v1", false, true, {"ns"}},
      {"persistentvolumes", "persistentvolume", "PersistentVolume", "", "v1", false, true, {"pv"}},
      {"persistentvolumeclaims",
       "persistentvolumeclaim",
       "PersistentVolumeClaim",
       "",
       "v1",
       true,
       true,
       {"pvc"}},
      {"events", "event", "Event", "", "v1", true, false, {"ev"}},
      // Served so that kubectl describe, which lists the pods using a
      // claim, works; nothing here makes pods.
      {"pods", "pod", "Pod", "", "v1", true, true, {"po"}},
      {"leases", "lease", "Lease", "coordination.k8s.io", "v1", true, false, {}},
  };
  return resources;
}

const ResourceType* FindResource(std::string_view group, std::string_view version,
                                 std::string_view name) {
  // All three parts must match exactly. `name` is the plural, so "pv" or "persistentvolume" finds
  // nothing.
  for (const auto& r : Resources()) {
    if (r.group == group && r.version == version && r.name == name) return &r;
  }
  return nullptr;
}

const ResourceType& NamespaceResource() { return Resources().front(); }

}  // namespace corvane::sim
