/*
 * Holds one configuration in a closure and, on every call, builds the informer factory and the
 * rate limiter afresh, then moves both into a new controller.
 */
#include "cmd/controller_factory.h"

#include <utility>

#include "pkg/kubecache/informer.h"
#include "pkg/controller/controller.h"
#include "pkg/workqueue/rate_limiter.h"

namespace corvane::cmd {

ControllerFactory newControllerFactory(ControllerFactoryConfig config) {
  // The closure owns its configuration, so it outlives the caller's variable. Modifier and client
  // are passed on without a move, because the next call needs them again.
  return [config = std::move(config)]() -> controller::ModifyControllerPtr {
    kube::InformerFactoryOptions options;
    options.resyncPeriod = config.resyncPeriod;  // all namespaces
    // The caches keep only what the controller and the modifier read.
    options.decode = {.readForm = true, .annotationPrefix = config.modifierName + "/"};
    auto informerFactory = kube::NewInformerFactory(config.kubeClient, options);
    auto pvcRateLimiter = workqueue::NewItemExponentialFailureRateLimiter(
        config.retryIntervalStart, config.retryIntervalMax);
    return controller::NewModifyController(config.modifierName, config.modifier,
                                           config.kubeClient, config.resyncPeriod,
                                           std::move(informerFactory), std::move(pvcRateLimiter),
                                           /*retryModificationFailures=*/true);
  };
}

}  // namespace corvane::cmd
