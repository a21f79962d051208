// Builders of PersistentVolumes and PersistentVolumeClaims shaped as a
// cluster holds them (capacity, access modes, a CSI source, the binding), for
// tests that send them to a server or put them in a cache. Thread-safe (no
// state).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/kubeobjects/objects.h"

namespace corvane::fakes {

// A 1Gi ReadWriteOnce volume with a CSI source of `driver` and `handle`.
// With `claim` ("namespace/name") it is bound to that claim.
nlohmann::json PvJson(const std::string& name, const std::string& driver, const std::string& handle,
                      const nlohmann::json& annotations = nlohmann::json::object(),
                      const std::string& claim = "");

// A claim asking for 1Gi ReadWriteOnce, bound to `volume` ("": not bound)
// and in `phase` ("": no status phase).
nlohmann::json PvcJson(const std::string& ns, const std::string& name, const std::string& volume,
                       const nlohmann::json& annotations = nlohmann::json::object(),
                       const std::string& phase = "Bound");

// The object as a watch cache holds it: parsed, with a uid ("uid-<name>")
// and a resourceVersion ("1") unless it has them. Throws when it does not
// parse, which is a fault of the test.
std::shared_ptr<kube::PersistentVolume> CachedPv(nlohmann::json pv);
std::shared_ptr<kube::PersistentVolumeClaim> CachedPvc(nlohmann::json pvc);

}  // namespace corvane::fakes
