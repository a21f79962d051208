// The controller factory: the follower calls it at the start of every term of
// leadership and gets a new controller that shares nothing with the one
// before it but the cluster client and the volume modifier.
#pragma once

#include <chrono>
#include <string>

#include "cmd/lease_follower.h"
#include "pkg/kubeapi/client.h"
#include "pkg/modifier/modifier.h"

namespace corvane::cmd {

struct ControllerFactoryConfig {
  std::string modifierName;  // the driver name
  modifier::ModifierPtr modifier;
  kube::ClientPtr kubeClient;
  std::chrono::nanoseconds resyncPeriod{0};
  std::chrono::nanoseconds retryIntervalStart{0};
  std::chrono::nanoseconds retryIntervalMax{0};
};

// Each call of the factory builds a watch-cache factory over all namespaces
// and an empty per-claim back-off, and returns a controller, not yet running,
// that retries failed modifications.
ControllerFactory newControllerFactory(ControllerFactoryConfig config);

}  // namespace corvane::cmd
