// Assembly and work loop of the modification controller: construction of its
// caches, queue and event recorder, Run, the worker step and the PVC
// handlers. The reconciliation of one key (sync.h) and the annotation model
// (request_annotations.h) are parts of the controller: it derives from them,
// so their operations are its own and use its state.
#include "pkg/controller/controller.h"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/format.h"
#include "pkg/base/scope_exit.h"
#include "pkg/base/thread_name.h"
#include "pkg/controller/controller_seam.h"
#include "pkg/controller/sync.h"
#include "pkg/log/log.h"
#include "pkg/util/keys.h"
#include "pkg/workqueue/rate_limiting_queue.h"

namespace corvane::controller {

namespace {

log::Value objectValue(const kube::ObjectPtr& obj) {
  return obj ? log::Value::Json(obj->ToJson()) : log::Value::Json("null");
}

// Thread-safety: syncPVC may run on several threads at once for different
// keys (the queue never hands one key to two workers); Run is called once.
class modifyController final : public ControllerSeam, private PvcReconciliation {
 public:
  modifyController(std::string name, modifier::ModifierPtr modifier, kube::ClientPtr kubeClient,
                   std::chrono::nanoseconds resyncPeriod,
                   kube::InformerFactoryPtr informerFactory,
                   std::unique_ptr<workqueue::RateLimiter> pvcRateLimiter,
                   bool retryModificationFailures, ControllerOptions options);
  ~modifyController() override;

  void Run(int workers, const base::Context& ctx) override;

  workqueue::RateLimitingQueue& queue() override { return *claimQueue_; }
  bool WaitIdle(std::chrono::nanoseconds limit) override {
    return claimQueue_->WaitIdle(clock_.Now(), limit);
  }

 private:
  // Handlers of the PVC watch cache.
  void addPVC(const kube::ObjectPtr& obj);
  void updatePVC(const kube::ObjectPtr& oldObj, const kube::ObjectPtr& newObj);
  void deletePVC(const kube::ObjectPtr& obj);

  // One worker step; false once the queue is shut down.
  bool syncPVCs();

  // Stops the caches and the broadcaster; safe to call twice.
  void stopWatching();

  // Set in the constructor, in the order of construction, and constant
  // afterwards. Besides these, the constructor sets three members declared
  // by the reconciliation part (sync.h): eventRecorder_ (the broadcaster's
  // recorder), volumes_ and claims_ (the stores of the PV and PVC caches);
  // that part's own constructor sets modifier_ and kubeClient_, and the
  // annotation model (request_annotations.h) keeps driverName().
  const kube::InformerFactoryPtr informerFactory_;
  kube::Informer* pvInformer_ = nullptr;
  kube::Informer* pvcInformer_ = nullptr;
  std::shared_ptr<workqueue::RateLimitingQueue> claimQueue_;  // shared with Run's cancel callback
  std::unique_ptr<events::EventBroadcaster> broadcaster_;
  const bool retryFailures_;
  const std::chrono::nanoseconds syncPollInterval_;
  base::Clock& clock_;

  std::atomic<bool> stopped_{false};
};

modifyController::modifyController(std::string name, modifier::ModifierPtr modifier,
                                   kube::ClientPtr kubeClient,
                                   std::chrono::nanoseconds resyncPeriod,
                                   kube::InformerFactoryPtr informerFactory,
                                   std::unique_ptr<workqueue::RateLimiter> pvcRateLimiter,
                                   bool retryModificationFailures, ControllerOptions options)
    : PvcReconciliation(std::move(name), std::move(modifier), std::move(kubeClient)),
      informerFactory_(std::move(informerFactory)),
      retryFailures_(retryModificationFailures),
      syncPollInterval_(options.syncPollInterval),
      clock_(options.clock ? *options.clock : base::RealClock()) {
  // The two caches of this instance.
  pvInformer_ = &informerFactory_->PersistentVolumes();
  pvcInformer_ = &informerFactory_->PersistentVolumeClaims();

  claimQueue_ = workqueue::NewRateLimitingQueue(
      std::move(pvcRateLimiter), base::Sprintf("%s-modify-pvc", driverName()), &clock_);

  broadcaster_ = options.broadcaster ? std::move(options.broadcaster)
                                     : events::NewBroadcaster(options.broadcasterOptions);
  broadcaster_->StartLogging();
  broadcaster_->StartRecordingToSink(kubeClient_);
  eventRecorder_ = broadcaster_->NewRecorder(base::Sprintf("corvane-%s", driverName()));

  volumes_ = &pvInformer_->GetStore();
  claims_ = &pvcInformer_->GetStore();

  // Only PVC notifications lead to work; the PV cache serves reads.
  pvcInformer_->AddEventHandler(
      kube::EventHandlers{
          [this](const kube::ObjectPtr& obj) { addPVC(obj); },
          [this](const kube::ObjectPtr& oldObj, const kube::ObjectPtr& newObj) {
            updatePVC(oldObj, newObj);
          },
          [this](const kube::ObjectPtr& obj) { deletePVC(obj); },
      },
      resyncPeriod);

  // The caches start filling now, before Run; they stop when Run returns.
  informerFactory_->Start();
}

modifyController::~modifyController() {
  claimQueue_->ShutDown();
  stopWatching();
}

void modifyController::stopWatching() {
  if (stopped_.exchange(true)) return;
  informerFactory_->Shutdown();
  broadcaster_->Shutdown();
}

void modifyController::Run(int workers, const base::Context& ctx) {
  CLOG_INFOS("Starting external modifier", {"name", driverName()});

  // The end of the term shuts the queue down at once, which wakes the
  // workers that wait for a key, so that the thread of Run can be a worker
  // itself instead of a thread that only waits. The callback keeps the queue
  // alive: it may still run after Run has returned.
  const uint64_t onCancel = ctx.OnCancel([queue = claimQueue_] { queue->ShutDown(); });
  std::vector<std::thread> threads;
  // Whichever way Run is left: no more keys are handed out, the workers
  // finish the key in hand, and the caches and the broadcaster of this
  // instance stop, so nothing of it outlives its term.
  base::ScopeExit shutdown([&] {
    ctx.RemoveCallback(onCancel);
    CLOG_INFOS("Shutting down external modifier", {"name", driverName()});
    claimQueue_->ShutDown();
    for (auto& t : threads) t.join();
    stopWatching();
  });

  while (!(pvInformer_->HasSynced() && pvcInformer_->HasSynced())) {
    if (ctx.WaitUntil(ctx.clock().Now() + syncPollInterval_)) {
      CLOG_ERROR("Cannot sync pv or pvc caches");
      return;
    }
  }

  for (const kube::ObjectPtr& obj : claims_->List()) addPVC(obj);

  auto work = [this, ctx] {
    base::SetThreadName("worker");
    while (!ctx.Done()) {
      if (!syncPVCs()) return;
    }
  };
  for (int i = 1; i < workers; ++i) threads.emplace_back(work);
  if (workers > 0) work();
  ctx.Wait();
}

bool modifyController::syncPVCs() {
  std::string key;
  if (!claimQueue_->Get(&key)) return false;
  base::ScopeExit done([&] { claimQueue_->Done(key); });

  base::Error err;
  try {
    err = syncPVC(key);
  } catch (const std::exception& e) {
    // Last resort: a fault met while handling one claim fails that claim
    // (it is retried like any failure), never the worker.
    err = base::Errorf("unexpected failure: %s", e.what());
  }
  if (err) {
    CLOG_ERRORS(err, "error syncing PVC", {"key", key});
    // Without retries the key is neither re-added nor forgotten: it comes
    // back with the claim's next qualifying change.
    if (retryFailures_) claimQueue_->AddRateLimited(key);
    return true;
  }
  claimQueue_->Forget(key);
  return true;
}

void modifyController::addPVC(const kube::ObjectPtr& obj) {
  std::string key;
  if (base::Error err = getObjectKeys(*obj, &key)) {
    CLOG_ERRORS(err, "unable to add obj to claim queue");
    return;
  }
  claimQueue_->Add(key);
}

void modifyController::updatePVC(const kube::ObjectPtr& oldObj,
                                 const kube::ObjectPtr& newObj) {
  CLOG_V_INFOS(6, "Received update from shared informer", {"old", objectValue(oldObj)},
               {"new", objectValue(newObj)});
  auto oldPVC = std::dynamic_pointer_cast<const kube::PersistentVolumeClaim>(oldObj);
  auto newPVC = std::dynamic_pointer_cast<const kube::PersistentVolumeClaim>(newObj);
  if (!oldPVC || !newPVC) return;
  if (needsProcessing(*oldPVC, *newPVC)) addPVC(newObj);
}

void modifyController::deletePVC(const kube::ObjectPtr& obj) {
  CLOG_V_INFOS(6, "Received delete from shared informer", {"obj", objectValue(obj)});
  std::string key;
  if (getObjectKeys(*obj, &key)) return;
  // A deleted claim starts afresh: a claim re-created under the same name
  // must not inherit the old one's back-off.
  claimQueue_->Forget(key);
}

}  // namespace

base::Error getObjectKeys(const kube::Object& obj, std::string* key) {
  key->clear();
  const kube::Object* target = &obj;
  if (const auto* marker = dynamic_cast<const kube::DeletedFinalStateUnknown*>(&obj);
      marker != nullptr && marker->obj != nullptr) {
    target = marker->obj.get();
  }
  if (const auto* marker = dynamic_cast<const kube::DeletedFinalStateUnknown*>(target)) {
    *key = marker->key;
    return {};
  }
  const std::optional<kube::MetaView> meta = target->Meta();
  if (!meta) {
    base::Error err = base::Errorf("object has no meta: %v", target->ToJson());
    CLOG_ERROR("Failed to get key from object: %v", err);
    return err;
  }
  *key = util::KeyOf(*meta);
  return {};
}

ModifyControllerPtr NewModifyController(std::string name, modifier::ModifierPtr modifier,
                                        kube::ClientPtr kubeClient,
                                        std::chrono::nanoseconds resyncPeriod,
                                        kube::InformerFactoryPtr informerFactory,
                                        std::unique_ptr<workqueue::RateLimiter> pvcRateLimiter,
                                        bool retryModificationFailures, ControllerOptions options) {
  return std::make_unique<modifyController>(std::move(name), std::move(modifier),
                                            std::move(kubeClient), resyncPeriod,
                                            std::move(informerFactory), std::move(pvcRateLimiter),
                                            retryModificationFailures, std::move(options));
}

ControllerSeam& SeamOf(ModifyController& controller) {
  return dynamic_cast<ControllerSeam&>(controller);
}

}  // namespace corvane::controller
