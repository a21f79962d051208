#include "pkg/controller/sync.h"

#include "pkg/base/format.h"
#include "pkg/base/scope_exit.h"
#include "pkg/log/log.h"
#include "pkg/util/keys.h"
#include "pkg/util/patch.h"

namespace corvane::controller {

PvcReconciliation::PvcReconciliation(std::string name, modifier::ModifierPtr modifier,
                                     kube::ClientPtr kubeClient)
    : RequestAnnotations(std::move(name)),
      modifier_(std::move(modifier)),
      kubeClient_(std::move(kubeClient)) {}

PvcReconciliation::PvcReconciliation(std::string name, modifier::ModifierPtr modifier,
                                     kube::ClientPtr kubeClient,
                                     std::shared_ptr<events::EventRecorder> eventRecorder,
                                     kube::Store* volumes, kube::Store* claims)
    : PvcReconciliation(std::move(name), std::move(modifier), std::move(kubeClient)) {
  eventRecorder_ = std::move(eventRecorder);
  volumes_ = volumes;
  claims_ = claims;
}

base::Error PvcReconciliation::syncPVC(const std::string& key) {
  CLOG_INFOS("Started PVC processing", {"key", key});

  std::string ns, name;
  if (base::Error err = util::SplitKey(key, &ns, &name)) {
    return base::Errorf("cannot get namespace and name from key (%s): %w", key, err);
  }

  kube::ObjectPtr obj;
  bool exists = false;
  if (base::Error err = claims_->GetByKey(key, &obj, &exists)) {
    return base::Errorf("cannot get PVC for key (%s): %w", key, err);
  }
  if (!exists || obj == nullptr) {
    CLOG_INFOS("PVC is deleted or does not exist", {"namespace", ns}, {"name", name});
    return {};
  }
  auto pvc = std::dynamic_pointer_cast<const kube::PersistentVolumeClaim>(obj);
  if (!pvc) return base::Errorf("expected PVC for key (%s) but got %v", key, obj->ToJson());

  if (pvc->VolumeName().empty()) {
    CLOG_INFOS("PV bound to PVC is not created yet", {"pvc", util::PVCKey(*pvc)});
    return {};
  }

  kube::ObjectPtr pvObj;
  exists = false;
  if (base::Error err = volumes_->GetByKey(pvc->VolumeName(), &pvObj, &exists)) {
    return base::Errorf("get PV %q of pvc %q failed: %v", pvc->VolumeName(), util::PVCKey(*pvc), err);
  }
  if (!exists || pvObj == nullptr) {
    // The PV and PVC watches run independently, so a claim's update can be
    // handled before its PV reaches the cache. Forgetting the key here would
    // drop the request until the claim changes again; the error has the
    // worker come back with its back-off instead.
    CLOG_WARNING("PV %q bound to PVC %s not found", pvc->VolumeName(), util::PVCKey(*pvc));
    return base::Errorf("PV %q bound to PVC %s not found in the PV cache", pvc->VolumeName(),
                        util::PVCKey(*pvc));
  }
  auto pv = std::dynamic_pointer_cast<const kube::PersistentVolume>(pvObj);
  if (!pv) return base::Errorf("expected volume but got %+v", pvObj->ToJson());

  if (pvcNeedsModification(*pv, *pvc)) return modifyPVC(*pv, *pvc);
  CLOG_INFOS("No need to modify PVC", {"pvc", util::PVCKey(*pvc)});
  return {};
}

bool PvcReconciliation::pvcNeedsModification(const kube::PersistentVolume& pv,
                                            const kube::PersistentVolumeClaim& pvc) {
  if (ifPVCModificationInProgress(pvc)) {
    CLOG_INFOS("modification for pvc is already undergoing", {"pvc", util::PVCKey(pvc)});
    return false;
  }
  if (pvc.Phase() != "Bound") {
    CLOG_INFOS("pvc is not bound", {"pvc", util::PVCKey(pvc)});
    return false;
  }
  if (!annotationsUpdated(pvc.Annotations(), pv.Annotations())) {
    CLOG_INFOS("annotations not updated", {"pvc", util::PVCKey(pvc)});
    return false;
  }
  return true;
}

base::Error PvcReconciliation::modifyPVC(const kube::PersistentVolume& pv,
                                        const kube::PersistentVolumeClaim& pvc) {
  // The claim leaves the in-progress set however this is left.
  addPVCToInProgressList(pvc);
  base::ScopeExit inProgress([&] { removePVCFromInProgressList(pvc); });

  // A claim or volume managed through a VolumeAttributesClass is not ours
  // to change; the claim's class is the one users see, so it is named first.
  if (!pvc.VolumeAttributesClassName().empty()) {
    eventRecorder_->Event(
        pvc, events::kWarning, kReasonFailed,
        base::Sprintf("Refusing to modify %s (via annotation) because PVC %s has a VAC associated",
                      pv.Name(), pvc.Name()));
    return base::Error::New("Refusing to modify because PVC has a VAC associated");
  }
  if (!pv.VolumeAttributesClassName().empty()) {
    eventRecorder_->Event(
        pvc, events::kWarning, kReasonFailed,
        base::Sprintf("Refusing to modify %s (via annotation) because it has a VAC associated",
                      pv.Name()));
    return base::Error::New("Refusing to modify because PV has a VAC associated");
  }

  // Every request goes to the driver, also those the PV already records.
  kube::StringMap params;
  for (const auto& [key, value] : pvc.Annotations()) {
    if (isValidAnnotation(key)) params[attributeFromValidAnnotation(key)] = value;
  }
  const kube::StringMap reqContext;

  eventRecorder_->Event(
      pvc, events::kNormal, kReasonStarted,
      base::Sprintf("External modifier is modifying volume %s", pv.Name()));

  if (base::Error err = modifier_->Modify(pv, params, reqContext)) {
    eventRecorder_->Event(pvc, events::kWarning, kReasonFailed, err.message());
    // The text names the claim, not the volume: a known text, kept as is.
    return base::Errorf("modification of volume %q failed by modifier %q: %w", pvc.Name(),
                        driverName(), err);
  }

  eventRecorder_->Event(
      pvc, events::kNormal, kReasonSuccessful,
      base::Sprintf("External modifier has successfully modified volume %s", pv.Name()));
  return markPVCModificationComplete(pv, params);
}

base::Error PvcReconciliation::markPVCModificationComplete(const kube::PersistentVolume& oldPV,
                                                          const kube::StringMap& params) {
  std::shared_ptr<kube::PersistentVolume> newPV = oldPV.Clone();
  for (const auto& [attribute, value] : params) {
    newPV->MutableAnnotations().Set(driverName() + "/" + attribute, value);
  }
  kube::PersistentVolumePtr old(std::shared_ptr<const kube::PersistentVolume>(), &oldPV);
  kube::PersistentVolumePtr patched;
  return patchPV(old, *newPV, &patched);
}

base::Error PvcReconciliation::patchPV(const kube::PersistentVolumePtr& old,
                                      const kube::PersistentVolume& updated,
                                      kube::PersistentVolumePtr* out) {
  *out = old;
  const std::string pvName(old->Name());

  std::string patch;
  if (base::Error err = util::GetPatchData(*old, updated, &patch)) {
    // "status" in this known text, kept as is: the patch is of annotations.
    return base::Errorf("can't patch status of PV %s as patch data generation failed: %v", pvName,
                        err);
  }

  // No resource version and no options: the server applies the patch to
  // whatever version it holds. The patch follows a driver call that
  // succeeded: the volume has changed already, and only this patch records
  // it. So it runs under a context of its own, not a child of the one that
  // stops the controller: a stop in the meantime lets the record be made
  // rather than leave a changed volume that the PV does not show. The
  // request is bounded by the client's own request time-out.
  const base::Context recordCtx = base::Context::Background();
  std::string answer;
  if (base::Error err = kubeClient_->Patch(recordCtx, kube::kPersistentVolumes, "", pvName,
                                           kube::kStrategicMergePatch, patch, &answer)) {
    return base::Errorf("can't patch PV %s with %v", pvName, err);
  }

  // The cache learns the applied values at once, so a notification that
  // arrives before the watch has caught up finds nothing pending.
  std::shared_ptr<kube::PersistentVolume> returned;
  // In the form the caches keep: only what this controller reads.
  if (base::Error err = kube::PersistentVolume::FromJson(
          answer, {.readForm = true, .annotationPrefix = annotationPrefix()}, &returned)) {
    return base::Errorf("error updating PV %s in local cache: %v", pvName, err);
  }
  if (base::Error err = volumes_->Update(returned)) {
    return base::Errorf("error updating PV %s in local cache: %v", pvName, err);
  }
  *out = returned;
  return {};
}

void PvcReconciliation::addPVCToInProgressList(const kube::PersistentVolumeClaim& pvc) {
  base::MutexLock lock(modificationInProgressMu_);
  modificationInProgress_.insert(util::PVCKey(pvc));
}

bool PvcReconciliation::ifPVCModificationInProgress(const kube::PersistentVolumeClaim& pvc) {
  base::MutexLock lock(modificationInProgressMu_);
  return modificationInProgress_.count(util::PVCKey(pvc)) > 0;
}

void PvcReconciliation::removePVCFromInProgressList(const kube::PersistentVolumeClaim& pvc) {
  base::MutexLock lock(modificationInProgressMu_);
  modificationInProgress_.erase(util::PVCKey(pvc));
}

}  // namespace corvane::controller
