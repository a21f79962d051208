// Watch caches ("informers"): each fills itself with all objects of one
// kind, follows their changes through a watch (its reflector), keeps them in
// a store that answers from memory, and tells its handlers about every
// change, one notification at a time and in order. Broken watches are
// re-established by the cache itself; meanwhile, and while it fills itself
// again, its store keeps serving the last known objects.
//
// Threads: the reflector (reflector.h) reads the watch on a thread of its own
// ("watch-<kind>") and hands each change to the informer, which writes the
// store and queues the change for every set of handlers; each set runs on a
// thread of its own ("handler-<kind>", listener.h), so a handler may wait
// without holding up the watch. An update handler gets the old and the new
// object; the first listing reaches handlers as adds.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/kubeapi/client.h"
#include "pkg/kubecache/decoder.h"
#include "pkg/kubecache/listener.h"
#include "pkg/kubecache/reflector.h"
#include "pkg/kubecache/store.h"

namespace corvane::kube {

class Informer {
 public:
  virtual ~Informer() = default;
  virtual Store& GetStore() = 0;
  // True once a first complete set of the objects is in the store; never
  // for a part of one.
  virtual bool HasSynced() const = 0;
  // Registers handlers; `resyncPeriod` > 0 asks for a re-delivery of every
  // cached object as an update at that period. A handler added late first
  // hears of every cached object as an add.
  virtual void AddEventHandler(EventHandlers handlers, std::chrono::nanoseconds resyncPeriod) = 0;
};

// An informer with its threads (its reflector's and one per handler), which
// its owner starts and stops; Stop waits for them and is final.
class RunningInformer : public Informer {
 public:
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// The cache of `resource` in namespace `ns` (empty: all namespaces; ignored
// for cluster-scoped kinds), whose objects `decode` reads.
std::unique_ptr<RunningInformer> NewInformer(ClientPtr client, const Resource& resource,
                                             std::string ns, ObjectDecoder decode,
                                             const ReflectorOptions& options);

}  // namespace corvane::kube
