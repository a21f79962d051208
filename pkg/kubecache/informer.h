// Watch caches ("informers"): each lists all objects of one kind once, then
// follows the changes through a watch, keeps them in a store that answers from
// memory, and tells its handlers about every change, one notification at a
// time and in order. Broken watches are re-established by the cache itself;
// meanwhile its store keeps serving the last known objects.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/kubeapi/client.h"
#include "pkg/kubeobjects/objects.h"

namespace corvane::kube {

// Store holds a cache's objects by key (util::KeyOf). Safe for concurrent use.
class Store {
 public:
  virtual ~Store() = default;
  // The object stored under `key`; `*exists` tells whether there is one.
  virtual base::Error GetByKey(std::string_view key, ObjectPtr* out, bool* exists) const = 0;
  virtual std::vector<ObjectPtr> List() const = 0;
  // Puts `obj`, a write's answer from the server, in place of the object
  // stored under its key, unless the stored one is newer (a watch event that
  // came before the answer): the cache never steps back. Versions are
  // compared as numbers, and only when both are numbers; otherwise `obj`
  // replaces the stored object. No handler is told. An error only for an
  // object without metadata.
  //
  // An older watch event cannot undo it: a watch event that adds or changes
  // the object is dropped, without notification, while the stored object
  // has the higher resourceVersion. Versions are compared as numbers, and
  // only when both are numbers; otherwise, and for an equal version, the
  // event replaces the stored object as usual. A delete event always removes
  // it. A relist takes the listing as the truth, but keeps the stored object
  // where the listed one has the same resourceVersion.
  virtual base::Error Update(ObjectPtr obj) = 0;
};

// Handlers are called on the cache's notification thread. An update with the
// same object as old and new is a periodic re-delivery. A delete may carry a
// DeletedFinalStateUnknown marker instead of the object.
struct EventHandlers {
  std::function<void(const ObjectPtr& obj)> onAdd;
  std::function<void(const ObjectPtr& oldObj, const ObjectPtr& newObj)> onUpdate;
  std::function<void(const ObjectPtr& obj)> onDelete;
};

class Informer {
 public:
  virtual ~Informer() = default;
  virtual Store& GetStore() = 0;
  // True once the first complete listing is in the store.
  virtual bool HasSynced() const = 0;
  // Registers handlers; `resyncPeriod` > 0 asks for a re-delivery of every
  // cached object as an update at that period.
  virtual void AddEventHandler(EventHandlers handlers, std::chrono::nanoseconds resyncPeriod) = 0;
};

// InformerFactory hands out one cache per kind, watching all namespaces or
// one namespace. Start starts every cache taken so far, each once; Shutdown
// stops them and waits for their threads.
class InformerFactory {
 public:
  virtual ~InformerFactory() = default;
  virtual Informer& PersistentVolumes() = 0;
  virtual Informer& PersistentVolumeClaims() = 0;
  virtual Informer& Leases() = 0;
  virtual void Start() = 0;
  virtual void Shutdown() = 0;
};
using InformerFactoryPtr = std::unique_ptr<InformerFactory>;

struct InformerFactoryOptions {
  std::chrono::nanoseconds resyncPeriod{0};
  std::string namespace_;  // empty: all namespaces
  base::Clock* clock = nullptr;  // null: the real clock
  // The form the caches keep objects in (the whole form by default).
  DecodeOptions decode;
  // Listing and watching: objects per list page; the back-off after a failed
  // list or watch (doubling up to the maximum); the server-side time-out of a
  // watch, spread at random up to twice this (zero: the server's choice).
  int64_t pageSize = 500;
  std::chrono::nanoseconds initialBackoff{std::chrono::milliseconds(800)};
  std::chrono::nanoseconds maxBackoff{std::chrono::seconds(30)};
  std::chrono::nanoseconds watchTimeout{std::chrono::minutes(5)};
};

InformerFactoryPtr NewInformerFactory(ClientPtr client, InformerFactoryOptions options);

}  // namespace corvane::kube
