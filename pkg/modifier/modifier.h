// Modifier turns a request to change attributes of the volume behind a PV
// into one call of the driver's modification service.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/kubeobjects/objects.h"

namespace corvane::modifier {

class Modifier {
 public:
  virtual ~Modifier() = default;
  // Modifies the volume behind `pv` (only read) with `params`; `reqContext`
  // goes to the driver unchanged.
  virtual base::Error Modify(const kube::PersistentVolume& pv, const kube::StringMap& params,
                             const kube::StringMap& reqContext) = 0;
  virtual std::string Name() const = 0;
};
using ModifierPtr = std::shared_ptr<Modifier>;

}  // namespace corvane::modifier
