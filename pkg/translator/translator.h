// The in-tree translator: PersistentVolumes of volume plugins that once lived
// inside Kubernetes and were replaced by CSI drivers are translated into their
// CSI form, with the volume handle the replacing driver knows them by. The
// handles follow the Kubernetes in-tree-to-CSI migration, so a driver sees the
// same identifier whether a PV was provisioned before or after migration.
// Pure functions over a fixed table; thread-safe.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/kubeobjects/objects.h"

namespace corvane::translator {

// True when `driverName` is one of the CSI drivers that replaced an in-tree
// volume plugin.
bool IsMigratedCSIDriverByName(std::string_view driverName);

// A copy of `pv` whose volume source is the CSI equivalent of its in-tree
// source. The rule is picked by the PV's own source, not by a driver name; a
// PV without a source that any rule handles is an error. `pv` is only read.
base::Error TranslateInTreePVToCSI(const kube::PersistentVolume& pv,
                                   std::shared_ptr<kube::PersistentVolume>* out);

}  // namespace corvane::translator
