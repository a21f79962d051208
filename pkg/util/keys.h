// Keys of cluster objects as the controller uses them.
#pragma once

#include <string>

#include "pkg/cluster/objects.h"

namespace corvane::util {

// The claim key of a PVC: its namespace, "/" and its name. The unit of the
// work queue and of the in-progress set.
inline std::string PVCKey(const cluster::PersistentVolumeClaim& pvc) {
  return pvc.metadata.namespace_ + "/" + pvc.metadata.name;
}

}  // namespace corvane::util
