// What a cached object of the read form offers its readers, gathered into
// one JSON value, so that two decodings of one object (from the server's
// JSON and from its protobuf) compare in one assertion.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "pkg/kubeobjects/objects.h"

namespace corvane::fakes {

template <typename T>
nlohmann::json ReadFormView(const T& obj) {
  nlohmann::json annotations = nlohmann::json::object();
  for (const auto& [k, v] : obj.Annotations()) annotations[std::string(k)] = std::string(v);
  nlohmann::json j = {{"name", obj.Name()},
                      {"namespace", obj.Namespace()},
                      {"uid", obj.Uid()},
                      {"resourceVersion", obj.ResourceVersion()},
                      {"annotations", annotations},
                      {"vac", obj.VolumeAttributesClassName()},
                      // The JSON written back: what the translation and patches read.
                      {"json", nlohmann::json::parse(obj.ToJson())}};
  if constexpr (std::is_same_v<T, kube::PersistentVolume>) {
    if (obj.Csi()) j["csi"] = {obj.Csi()->driver, obj.Csi()->volumeHandle};
  } else {
    j["volumeName"] = obj.VolumeName();
    j["phase"] = obj.Phase();
  }
  return j;
}

}  // namespace corvane::fakes
