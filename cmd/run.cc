#include "cmd/run.h"

#include <memory>
#include <thread>

#include "cmd/controller_factory.h"
#include "cmd/diagnostics.h"
#include "cmd/driver.h"
#include "cmd/lease_follower.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/driver/csi_client.h"
#include "pkg/kubeapi/config.h"
#include "pkg/kubecache/informer.h"
#include "pkg/kubeapi/rest_client.h"
#include "pkg/log/log.h"
#include "pkg/metrics/call_metrics.h"
#include "pkg/httpserver/router.h"
#include "pkg/modifier/csi_modifier.h"

namespace corvane::cmd {
namespace {

kube::ClientPtr newKubeClient(const Settings& settings) {
  kube::RestConfig config;
  if (base::Error err = kube::BuildConfig(settings.kubeConfig, settings.clientConfigUrl, &config)) {
    CLOG_FATAL("%s", err.message());
  }
  config.qps = static_cast<float>(settings.kubeAPIQPS);
  config.burst = static_cast<int>(settings.kubeAPIBurst);
  kube::ClientPtr kubeClient;
  if (base::Error err = kube::NewClient(config, &kubeClient)) CLOG_FATAL("%s", err.message());
  return kubeClient;
}

}  // namespace

void Run(const Settings& settings, const Identity& identity) {
  kube::ClientPtr kubeClient = newKubeClient(settings);

  // The router, the metrics and the driver client live as long as the
  // process: the server task and the controllers use them until it ends.
  auto* router = new httpserver::Router();
  std::shared_ptr<metrics::CallMetrics> callMetrics = metrics::NewCallMetrics("");

  driver::ClientPtr newClient;
  if (base::Error err = driver::New(settings.csiAddress, settings.timeout, callMetrics.get(),
                                    &newClient)) {
    CLOG_FATAL("%s", err.message());
  }
  std::shared_ptr<driver::Client> csiClient = std::move(newClient);

  if (base::Error err = supportsVolumeModification(*csiClient)) {
    CLOG_FATAL("CSI driver does not support volume modification: %v", err);
  }
  std::string driverName;
  if (base::Error err = getDriverName(*csiClient, settings.timeout, &driverName)) {
    CLOG_FATAL("get driver name failed: %v", err);
  }
  CLOG_V_INFO(2, "CSI driver name: %q", driverName);
  // The call metrics were made before the driver could be asked; from now on
  // they carry its name.
  callMetrics->UseDriverName(driverName);

  modifier::ModifierPtr csiModifier =
      modifier::NewFromClient(driverName, csiClient, kubeClient, settings.timeout);

  if (!settings.httpEndpoint.empty()) {
    startDiagnostics(settings.httpEndpoint, settings.metricsPath, *router, *callMetrics);
  }

  ControllerFactory mc = newControllerFactory({
      .modifierName = driverName,
      .modifier = csiModifier,
      .kubeClient = kubeClient,
      .resyncPeriod = settings.resyncPeriod,
      .retryIntervalStart = settings.retryIntervalStart,
      .retryIntervalMax = settings.retryIntervalMax,
  });

  auto* leaseChannel = new LeaseChannel(base::RealClock());
  FollowerConfig followerConfig;
  followerConfig.resyncPeriod = settings.resyncPeriod;
  followerConfig.workers = static_cast<int>(settings.workers);
  // The Lease watch: Leases of the pod's namespace, the lease filter as its
  // only handler.
  kube::InformerFactoryOptions watchOptions;
  watchOptions.resyncPeriod = settings.resyncPeriod;
  watchOptions.namespace_ = identity.podNamespace;
  watchOptions.decode.readForm = true;  // the follower reads the holder alone
  kube::InformerFactoryPtr leaseWatch = kube::NewInformerFactory(kubeClient, watchOptions);
  leaseWatch->Leases().AddEventHandler(leaseFilter(leaseNameFor(driverName), *leaseChannel),
                                       settings.resyncPeriod);
  leaseWatch->Start();

  // The entry follows the Lease itself rather than wait on a thread that
  // does. It never returns; the process ends by a fatal line, the loss of
  // the driver or a signal.
  try {
    leaseHandler(identity.leaseIdentity, mc, *leaseChannel, followerConfig);
  } catch (const std::exception& e) {
    // Last resort: a follower that lost its place does not know whether its
    // controller still runs, so it cannot start over; the process restarts.
    CLOG_FATAL("leaseHandler failed: %s", e.what());
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace corvane::cmd
