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
  // goes to the driver unchanged. Blocks the calling worker until the driver
  // answers or the modifier's own deadline (--timeout) passes; the caller's
  // stop does not cut a call short. No error: the driver applied `params`.
  // An error: the volume was not modified as asked (the driver's refusal,
  // its failure or the deadline, as "rpc error: code = ... desc = ...", or a
  // PV whose volume handle cannot be found); the caller reports it and may
  // try again.
  virtual base::Error Modify(const kube::PersistentVolume& pv, const kube::StringMap& params,
                             const kube::StringMap& reqContext) = 0;
  // The driver name the modifier was built for.
  virtual std::string Name() const = 0;
};
using ModifierPtr = std::shared_ptr<Modifier>;

}  // namespace corvane::modifier
