// The store of a watch cache: the objects of one kind by key (util::KeyOf),
// read by the controller from memory and written by the cache's reflector
// (watch events, listings) and by the controller (the answers of its own
// writes). Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/kubecache/object_set.h"
#include "pkg/kubeobjects/objects.h"

namespace corvane::kube {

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

// The store the watch caches use: a map under a reader-writer lock, with the
// writes the cache itself makes besides Update.
class ObjectStore : public Store {
 public:
  base::Error GetByKey(std::string_view key, ObjectPtr* out, bool* exists) const override;
  std::vector<ObjectPtr> List() const override;
  base::Error Update(ObjectPtr obj) override;

  // True when the object stored under `key` has a newer resourceVersion than
  // `meta`. Versions are compared as numbers only when both are numbers, as
  // the API servers in use write them; otherwise nothing is assumed.
  bool HoldsNewerThan(const std::string& key, const MetaView& meta) const;
  // Puts `obj` (with metadata) in place of the object with its key and
  // returns the object it replaced (or null).
  ObjectPtr Put(ObjectPtr obj);
  // Removes the object under `key` and returns it (or null).
  ObjectPtr Remove(const std::string& key);
  // A copy of the whole map, for relists and resyncs.
  ObjectSet Snapshot() const;
  void Replace(ObjectSet items);

 private:
  mutable base::SharedMutex mu_;
  // By key, read from each object (util::KeyOf).
  ObjectSet items_ GUARDED_BY(mu_);
};

}  // namespace corvane::kube
