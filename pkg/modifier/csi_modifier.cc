#include "pkg/modifier/csi_modifier.h"

#include <nlohmann/json.hpp>

#include "pkg/base/context.h"
#include "pkg/base/format.h"
#include "pkg/base/scope_exit.h"
#include "pkg/log/log.h"
#include "pkg/translator/translator.h"

namespace corvane::modifier {

ModifierPtr NewFromClient(std::string name, std::shared_ptr<driver::Client> csiClient,
                          kube::ClientPtr kubeClient, std::chrono::nanoseconds timeout) {
  return std::make_shared<csiModifier>(std::move(name), std::move(csiClient), timeout,
                                       std::move(kubeClient));
}

base::Error csiModifier::Modify(const kube::PersistentVolume& pv,
                                const kube::StringMap& params,
                                const kube::StringMap& reqContext) {
  CLOG_V_INFOS(5, "Received modify request", {"pv", log::Value::Json(pv.ToJson())},
               {"params", log::Value::Json(nlohmann::json(params).dump())});

  std::string volumeID;
  if (pv.Csi()) {
    volumeID = pv.Csi()->volumeHandle;
  } else {
    if (!translator::IsMigratedCSIDriverByName(name_)) {
      return base::Errorf("volume %v is not migrated to CSI", pv.Name());
    }
    std::shared_ptr<kube::PersistentVolume> translated;
    if (base::Error err = translator::TranslateInTreePVToCSI(pv, &translated)) {
      return base::Errorf("failed to translate persistent volume: %w", err);
    }
    if (!translated->Csi())
      return base::Errorf("failed to translate persistent volume: %s", "no CSI source");
    volumeID = translated->Csi()->volumeHandle;
  }

  CLOG_INFOS("Calling modify volume for volume", {"volumeID", volumeID});

  // The call's own deadline, under a root that nothing cancels: a call under
  // way is ended only by the deadline or the driver's answer, never by a
  // controller stopping or losing leadership.
  auto [root, cancelRoot] = base::Context::WithTimer(base::Context::Background(), timer_);
  auto [ctx, cancel] = base::Context::WithTimeout(root, timeout_);
  // Ending the root ends the call's context with it, which takes its
  // deadline off the timer.
  base::CancelFunc& release = cancelRoot;  // (a lambda cannot capture a structured binding)
  base::ScopeExit releaseAtExit([&release] { release(); });
  return client_->Modify(ctx, volumeID, params, reqContext);
}

}  // namespace corvane::modifier
