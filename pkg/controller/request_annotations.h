// The annotation model of one driver: which PVC annotations are modification
// requests ("<driver>/<attribute>", not ending in "-status"), the attribute a
// request names, whether a request is still pending against the PV, and
// which PVC updates deserve a reconciliation. All comparisons are byte-wise
// and case-sensitive. Pure functions of the driver name and the given
// metadata; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "pkg/kubeobjects/objects.h"

namespace corvane::controller {

class RequestAnnotations {
 public:
  explicit RequestAnnotations(std::string name);

  // The driver name; the annotation prefix is it followed by "/".
  const std::string& driverName() const { return name_; }
  // The annotation prefix, "<driver>/".
  const std::string& annotationPrefix() const { return annPrefix_; }

  // True when `ann` is the key of a request annotation.
  bool isValidAnnotation(std::string_view ann) const;
  // `ann` without the annotation prefix; a key without it comes back unchanged.
  std::string attributeFromValidAnnotation(std::string_view ann) const;
  // True when a request annotation among `pvcAnnotations` asks for a value
  // that `pvAnnotations` does not record.
  bool annotationsUpdated(const kube::Annotations& pvcAnnotations,
                          const kube::Annotations& pvAnnotations) const;
  // The filter of the PVC update handler: true when the update is to put the
  // claim's key on the work queue.
  bool needsProcessing(const kube::PersistentVolumeClaim& oldPVC,
                       const kube::PersistentVolumeClaim& newPVC) const;

 private:
  const std::string name_;
  const std::string annPrefix_;
};

}  // namespace corvane::controller
