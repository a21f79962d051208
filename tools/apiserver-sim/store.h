// Store holds the simulator's objects and their history under one increasing
// resourceVersion counter: every change of any object takes the next number
// and becomes one watch event. It implements the API semantics of reads and
// writes (generated metadata, optimistic concurrency, finalizers, no-op
// updates) and lets watchers wait for events after a version. History older
// than the retained window is compacted; watches and list continuations from
// before it are refused with 410 Expired.
// All methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/apiserver-sim/patch.h"
#include "tools/apiserver-sim/resources.h"
#include "tools/apiserver-sim/selector.h"
#include "tools/apiserver-sim/status.h"

namespace corvane::sim {

// One stored object. Immutable once stored; shared by the store, its
// history and responses being written.
struct Object {
  const ResourceType* type = nullptr;
  std::string ns;
  std::string name;
  uint64_t rv = 0;
  // Compact JSON of the object without kind and apiVersion, the form list
  // items take.
  std::string body;
  std::map<std::string, std::string> labels;

  // The object with kind and apiVersion, as a get or a watch event sends it.
  std::string FullJson() const;
};
using ObjectPtr = std::shared_ptr<const Object>;

enum class EventType { kAdded, kModified, kDeleted };
const char* EventTypeName(EventType type);

struct HistoryEvent {
  uint64_t rv;
  EventType type;
  ObjectPtr object;
};

struct ListOptions {
  std::string ns;  // empty: all namespaces (or a cluster-scoped resource)
  Selector selector;
  int64_t limit = 0;  // 0: no limit
  std::string continue_token;
};

struct ListResult {
  std::vector<ObjectPtr> items;
  uint64_t rv = 0;
  std::string continue_token;  // empty on the last page
};

// The position of one watch. Made by StartWatch, advanced by NextEvents.
struct WatchCursor {
  const ResourceType* type = nullptr;
  std::string ns;
  Selector selector;
  uint64_t position = 0;    // events up to this version have been handed out
  uint64_t generation = 0;  // CloseWatches generation at start
};

struct StoreOptions {
  size_t history_limit = 200000;  // events kept for watches
  bool managed_fields = true;     // fill metadata.managedFields as a real server does
};

class Store {
 public:
  explicit Store(StoreOptions options);

  ApiStatus Get(const ResourceType& type, const std::string& ns, const std::string& name,
                ObjectPtr* out);
  ApiStatus List(const ResourceType& type, const ListOptions& options, ListResult* out);
  // `manager` names the writer for managedFields.
  ApiStatus Create(const ResourceType& type, const std::string& ns, std::string_view body,
                   const std::string& manager, ObjectPtr* out);
  // The same for an object already parsed.
  ApiStatus CreateObject(const ResourceType& type, const std::string& ns, nlohmann::json object,
                         const std::string& manager, ObjectPtr* out);
  // `status` selects the status subresource: only the status is taken from
  // the body. Otherwise the status is kept as stored (for kinds that have one).
  ApiStatus Update(const ResourceType& type, const std::string& ns, const std::string& name,
                   std::string_view body, bool status, const std::string& manager, ObjectPtr* out);
  ApiStatus Patch(const ResourceType& type, const std::string& ns, const std::string& name,
                  PatchType patch_type, std::string_view patch, bool status,
                  const std::string& manager, ObjectPtr* out);
  // `body` is an optional DeleteOptions document (preconditions are checked).
  // An object with finalizers is only marked for deletion.
  ApiStatus Delete(const ResourceType& type, const std::string& ns, const std::string& name,
                   std::string_view body, ObjectPtr* out);

  // Starts a watch from the resourceVersion parameter `rv`: "" or "0" starts
  // at the current version and returns the current objects as `initial`;
  // a number starts after it (410 when compacted; 504 when it is not
  // reached within 3 s).
  // With `initial_state` (a streamed listing) every version starts at the
  // current one with the current objects as `initial`; a number only asks for
  // a state not older than it (504 when it is not reached within 3 s), and a
  // compacted one is no error.
  ApiStatus StartWatch(const ResourceType& type, const std::string& ns, Selector selector,
                       const std::string& rv, WatchCursor* cursor,
                       std::vector<HistoryEvent>* initial, bool initial_state = false);
  enum class WaitResult { kEvents, kTimeout, kClosed, kExpired };
  // Waits until events for the cursor arrive (appended to `out`), the
  // deadline passes, watches are closed or the store shuts down, or the
  // cursor falls behind the retained history (`expired` is then set).
  WaitResult NextEvents(WatchCursor& cursor, std::chrono::steady_clock::time_point deadline,
                        std::vector<HistoryEvent>* out, ApiStatus* expired);
  // Done with a cursor (for the count of open watches).
  void EndWatch(const WatchCursor& cursor);

  // Ends every open watch. `abrupt` watches are cut without the closing
  // chunk, as a broken connection would.
  void CloseWatches(bool abrupt);
  bool LastCloseAbrupt();
  // Forgets all history: watches and continuations from earlier versions get 410.
  void Compact();
  // Wakes and ends all watches for good.
  void Shutdown();

  uint64_t ResourceVersion();
  // Counts of objects and open watches per resource, the version and the
  // compaction point.
  nlohmann::json Stats();

 private:
  using ObjectMap = std::map<std::string, ObjectPtr>;
  static std::string Key(const ResourceType& type, const std::string& ns, const std::string& name);

  ObjectMap& MapOf(const ResourceType& type);  // mu_ held
  std::string NewUidLocked();
  void EnsureNamespaceLocked(const std::string& ns, const std::string& manager);
  void SetManagedFieldsLocked(nlohmann::json& obj, const std::string& manager,
                              const std::string& operation);
  ObjectPtr StoreLocked(const ResourceType& type, nlohmann::json obj, EventType event);
  ApiStatus CommitUpdateLocked(const ResourceType& type, const ObjectPtr& old, nlohmann::json obj,
                               const std::string& manager, ObjectPtr* out);
  ApiStatus WriteLocked(const ResourceType& type, const std::string& ns, const std::string& name,
                        nlohmann::json obj, bool status, const std::string& manager,
                        ObjectPtr* out);
  void RecordLocked(EventType type, ObjectPtr object);

  // Constant after construction.
  const StoreOptions options_;

  // State below is protected by mu_.
  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t rv_ = 0;
  uint64_t compacted_rv_ = 0;  // history holds every event after this version
  std::unordered_map<const ResourceType*, ObjectMap> objects_;
  std::deque<HistoryEvent> history_;
  uint64_t close_generation_ = 0;
  bool last_close_abrupt_ = false;
  bool shutdown_ = false;
  std::map<std::string, int> open_watches_;
  // Lists being paged through, by id, for consistent later pages.
  static constexpr size_t kMaxSnapshots = 16;
  std::map<uint64_t, std::shared_ptr<const std::vector<ObjectPtr>>> snapshots_;
  uint64_t last_snapshot_ = 0;
  std::mt19937_64 random_;
};

}  // namespace corvane::sim
