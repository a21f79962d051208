// The controller factory: the follower calls it at the start of every term of
// leadership and gets a new controller that shares nothing with the one
// before it but the cluster client and the volume modifier.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "pkg/controller/modify_controller.h"
#include "pkg/kubeapi/client.h"
#include "pkg/modifier/modifier.h"

namespace corvane::cmd {

// The controller factory (`mc` where it is passed): each call returns a new
// controller, not yet running; the follower (lease_follower.h) calls it once
// per term of leadership.
using ControllerFactory = std::function<controller::ModifyControllerPtr()>;

struct ControllerFactoryConfig {
  std::string modifierName;  // the driver name
  modifier::ModifierPtr modifier;
  kube::ClientPtr kubeClient;
  std::chrono::nanoseconds resyncPeriod{0};
  std::chrono::nanoseconds retryIntervalStart{0};
  std::chrono::nanoseconds retryIntervalMax{0};
};

// Each call of the factory builds a watch-cache factory over all namespaces
// whose caches keep only the read form (the annotations under the driver's
// prefix), and an empty per-claim back-off (retryIntervalStart doubled with
// each failure of a claim, at most retryIntervalMax:
// workqueue::NewItemExponentialFailureRateLimiter), and returns a controller,
// not yet running, that retries failed modifications with it.
ControllerFactory newControllerFactory(ControllerFactoryConfig config);

}  // namespace corvane::cmd
