// PVC reconciliation: handles one claim key that a worker took from the work
// queue. It reads the PVC and its bound PV from the watch caches (never from
// the API server), decides whether a request annotation asks for a value
// the PV does not record yet, and if so calls the modifier, records the
// applied values on the PV with one strategic merge patch and reports the
// attempt as events on the PVC. No error: the key is done; an error: the
// worker retries it with back-off (when retries are on).
//
// The controller (controller.cc) is one of these; tests build one over
// doubles. syncPVC may run on several threads at once for different keys
// (the queue never hands one key to two workers).
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/controller/request_annotations.h"
#include "pkg/events/recorder.h"
#include "pkg/kubeapi/client.h"
#include "pkg/kubecache/informer.h"
#include "pkg/kubeobjects/objects.h"
#include "pkg/modifier/modifier.h"

namespace corvane::controller {

// Event reasons shown to users on the PVC.
inline constexpr std::string_view kReasonStarted = "VolumeModificationStarted";
inline constexpr std::string_view kReasonSuccessful = "VolumeModificationSuccessful";
inline constexpr std::string_view kReasonFailed = "VolumeModificationFailed";

// The reconciliation part of the controller (the file is named for syncPVC,
// its entry); the controller derives from it.
class PvcReconciliation : public RequestAnnotations {
 public:
  // Reconciles the claims of `claims` against the PVs of `volumes` (both
  // must outlive it) for the driver `name`, reporting through `eventRecorder`.
  PvcReconciliation(std::string name, modifier::ModifierPtr modifier, kube::ClientPtr kubeClient,
                    std::shared_ptr<events::EventRecorder> eventRecorder, kube::Store* volumes,
                    kube::Store* claims);

  // Reconciliation of one claim key.
  base::Error syncPVC(const std::string& key);

  // True while the claim's modification is under way.
  bool ifPVCModificationInProgress(const kube::PersistentVolumeClaim& pvc)
      EXCLUDES(modificationInProgressMu_);

 protected:
  // For the controller, which makes its recorder and caches after this
  // part: its constructor (controller.cc) sets eventRecorder_, volumes_ and
  // claims_, and nothing changes them afterwards.
  PvcReconciliation(std::string name, modifier::ModifierPtr modifier, kube::ClientPtr kubeClient);

  const modifier::ModifierPtr modifier_;
  const kube::ClientPtr kubeClient_;
  std::shared_ptr<events::EventRecorder> eventRecorder_;
  kube::Store* volumes_ = nullptr;
  kube::Store* claims_ = nullptr;

 private:
  bool pvcNeedsModification(const kube::PersistentVolume& pv,
                            const kube::PersistentVolumeClaim& pvc);
  base::Error modifyPVC(const kube::PersistentVolume& pv, const kube::PersistentVolumeClaim& pvc);
  base::Error markPVCModificationComplete(const kube::PersistentVolume& oldPV,
                                          const kube::StringMap& params);
  // The PV as the API server returned it (`old` on failure) in `*out`.
  base::Error patchPV(const kube::PersistentVolumePtr& old, const kube::PersistentVolume& updated,
                      kube::PersistentVolumePtr* out);

  void addPVCToInProgressList(const kube::PersistentVolumeClaim& pvc)
      EXCLUDES(modificationInProgressMu_);
  void removePVCFromInProgressList(const kube::PersistentVolumeClaim& pvc)
      EXCLUDES(modificationInProgressMu_);

  base::Mutex modificationInProgressMu_;
  std::unordered_set<std::string> modificationInProgress_ GUARDED_BY(modificationInProgressMu_);
};

}  // namespace corvane::controller
