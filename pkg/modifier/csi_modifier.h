// csiModifier is the volume modifier of a CSI driver: it resolves the volume
// handle of a PV (its CSI source, or the CSI form of an in-tree source) and
// sends one modification call to the driver under its own deadline. It holds
// nothing that changes after construction (its deadline timer only runs
// what calls give it); safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/base/timer.h"
#include "pkg/driver/csi_client.h"
#include "pkg/kubeapi/client.h"
#include "pkg/modifier/modifier.h"

namespace corvane::modifier {

// `csiClient` is shared with start-up and never closed here; `timeout` bounds
// each driver call.
ModifierPtr NewFromClient(std::string name, std::shared_ptr<driver::Client> csiClient,
                          kube::ClientPtr kubeClient, std::chrono::nanoseconds timeout);

class csiModifier final : public Modifier {
 public:
  csiModifier(std::string name, std::shared_ptr<driver::Client> client,
              std::chrono::nanoseconds timeout, kube::ClientPtr k8sClient)
      : name_(std::move(name)),
        client_(std::move(client)),
        timeout_(timeout),
        k8sClient_(std::move(k8sClient)),
        timer_(std::make_shared<base::Timer>(base::RealClock())) {}

  base::Error Modify(const kube::PersistentVolume& pv, const kube::StringMap& params,
                     const kube::StringMap& reqContext) override;
  std::string Name() const override { return name_; }

 private:
  const std::string name_;
  const std::shared_ptr<driver::Client> client_;
  const std::chrono::nanoseconds timeout_;
  // Kept for the modifier's lifetime; nothing here reads it.
  const kube::ClientPtr k8sClient_;
  // Fires the deadline of every call: one thread for the modifier's
  // lifetime rather than one per call.
  const std::shared_ptr<base::Timer> timer_;
};

}  // namespace corvane::modifier
