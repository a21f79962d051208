// modifyController: the modification controller behind ModifyController.
// It watches PVCs and PVs through two watch caches of its own, puts the claim
// keys of PVCs whose request annotations changed on a rate-limited work queue,
// and reconciles each key on one of its workers: the driver is asked to modify
// the volume, the PV records the applied values, and events on the PVC tell
// the user what happened.
//
// Thread-safety: the annotation helpers are pure; syncPVC may run on several
// threads at once for different keys (the queue never hands one key to two
// workers); Run is called once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_set>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/kubeapi/client.h"
#include "pkg/kubecache/factory.h"
#include "pkg/kubeobjects/objects.h"
#include "pkg/controller/modify_controller.h"
#include "pkg/events/recorder.h"
#include "pkg/modifier/modifier.h"
#include "pkg/workqueue/rate_limiting_queue.h"

namespace corvane::controller {

// Event reasons and messages shown to users on the PVC.
inline constexpr std::string_view kReasonStarted = "VolumeModificationStarted";
inline constexpr std::string_view kReasonSuccessful = "VolumeModificationSuccessful";
inline constexpr std::string_view kReasonFailed = "VolumeModificationFailed";

// Settings that only tests change.
struct ControllerOptions {
  // The clock of the work queue's delayed additions and of WaitIdle (null:
  // the real clock).
  base::Clock* clock = nullptr;
  // How often Run tests whether both caches are synced.
  std::chrono::nanoseconds syncPollInterval = std::chrono::milliseconds(100);
  // Settings of the event broadcaster made when `broadcaster` is null.
  events::BroadcasterOptions broadcasterOptions;
  // An event broadcaster to use instead of a new real one.
  std::unique_ptr<events::EventBroadcaster> broadcaster;
};

// Builds a controller for one term of leadership. `informerFactory` is made
// for this instance alone: the controller takes its PV and PVC caches, starts
// them at once and shuts the factory down when Run returns (or when the
// controller is destroyed without running).
ModifyControllerPtr NewModifyController(std::string name, modifier::ModifierPtr modifier,
                                        kube::ClientPtr kubeClient,
                                        std::chrono::nanoseconds resyncPeriod,
                                        kube::InformerFactoryPtr informerFactory,
                                        std::unique_ptr<workqueue::RateLimiter> pvcRateLimiter,
                                        bool retryModificationFailures,
                                        ControllerOptions options = {});

class modifyController final : public ModifyController {
 public:
  modifyController(std::string name, modifier::ModifierPtr modifier, kube::ClientPtr kubeClient,
                   std::chrono::nanoseconds resyncPeriod,
                   kube::InformerFactoryPtr informerFactory,
                   std::unique_ptr<workqueue::RateLimiter> pvcRateLimiter,
                   bool retryModificationFailures, ControllerOptions options);
  ~modifyController() override;

  void Run(int workers, const base::Context& ctx) override;

  // Annotations (pure functions of `name` and the given metadata).
  bool isValidAnnotation(std::string_view ann) const;
  std::string attributeFromValidAnnotation(std::string_view ann) const;
  bool annotationsUpdated(const kube::Annotations& pvcAnnotations,
                          const kube::Annotations& pvAnnotations) const;
  bool needsProcessing(const kube::PersistentVolumeClaim& oldPVC,
                       const kube::PersistentVolumeClaim& newPVC) const;

  // Handlers of the PVC watch cache.
  void addPVC(const kube::ObjectPtr& obj);
  void updatePVC(const kube::ObjectPtr& oldObj, const kube::ObjectPtr& newObj);
  void deletePVC(const kube::ObjectPtr& obj);
  // The claim key of a PVC or of a deleted-object marker.
  base::Error getObjectKeys(const kube::Object& obj, std::string* key) const;

  // One worker step; false once the queue is shut down.
  bool syncPVCs();

  // Reconciliation of one claim key.
  base::Error syncPVC(const std::string& key);
  bool pvcNeedsModification(const kube::PersistentVolume& pv,
                            const kube::PersistentVolumeClaim& pvc);
  base::Error modifyPVC(const kube::PersistentVolume& pv,
                        const kube::PersistentVolumeClaim& pvc);
  base::Error markPVCModificationComplete(const kube::PersistentVolume& oldPV,
                                          const kube::StringMap& params);
  // The PV as the API server returned it (`old` on failure) in `*out`.
  base::Error patchPV(const kube::PersistentVolumePtr& old,
                      const kube::PersistentVolume& updated, kube::PersistentVolumePtr* out);

  void addPVCToInProgressList(const kube::PersistentVolumeClaim& pvc)
      EXCLUDES(modificationInProgressMu_);
  bool ifPVCModificationInProgress(const kube::PersistentVolumeClaim& pvc)
      EXCLUDES(modificationInProgressMu_);
  void removePVCFromInProgressList(const kube::PersistentVolumeClaim& pvc)
      EXCLUDES(modificationInProgressMu_);

  workqueue::RateLimitingQueue& queue() { return *claimQueue_; }
  // Waits, at most `limit` of real time, until no claim key is queued, in a
  // worker's hands or in back-off that is over by now; true when so.
  bool WaitIdle(std::chrono::nanoseconds limit) {
    return claimQueue_->WaitIdle(clock_.Now(), limit);
  }

 private:
  // Stops the caches and the broadcaster; safe to call twice.
  void stopWatching();

  // Set in the constructor, in the order of construction, and constant
  // afterwards.
  const std::string name_;
  const std::string annPrefix_;
  const modifier::ModifierPtr modifier_;
  const kube::ClientPtr kubeClient_;
  const kube::InformerFactoryPtr informerFactory_;
  kube::Informer* pvInformer_ = nullptr;
  kube::Informer* pvcInformer_ = nullptr;
  std::shared_ptr<workqueue::RateLimitingQueue> claimQueue_;  // shared with Run's cancel callback
  std::unique_ptr<events::EventBroadcaster> broadcaster_;
  std::shared_ptr<events::EventRecorder> eventRecorder_;
  kube::Store* volumes_ = nullptr;
  kube::Store* claims_ = nullptr;
  const bool retryFailures_;
  const std::chrono::nanoseconds syncPollInterval_;
  base::Clock& clock_;

  // State below is protected by modificationInProgressMu_.
  base::Mutex modificationInProgressMu_;
  std::unordered_set<std::string> modificationInProgress_ GUARDED_BY(modificationInProgressMu_);

  std::atomic<bool> stopped_{false};
};

}  // namespace corvane::controller
