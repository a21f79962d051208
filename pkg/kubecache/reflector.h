// The reflector of a watch cache: it fills the cache with every object of
// one kind and then follows their changes, on a thread of its own, until
// stopped. It hands what it reads to its target (the informer), which keeps
// the store and tells the handlers.
//
// The protocol:
// - Its watches ask for protobuf when its decoder reads the kind so (and read
//   a JSON answer all the same); list pages are JSON.
// - A cache fills (and after a 410 Gone refills) from one streamed watch:
//   `sendInitialEvents=true`, `resourceVersionMatch=NotOlderThan`,
//   `allowWatchBookmarks=true`. The server sends every object as ADDED and
//   then a BOOKMARK annotated `k8s.io/initial-events-end: "true"`; only then
//   does the target get the complete set (Replace). The listing has a
//   connection of its own (HTTP/1.1, on which the server writes the bulk of
//   it faster than on a shared HTTP/2 connection) and ends at that bookmark;
//   the changes follow by a watch from the bookmark's version over the
//   shared connection, whose silence the transport watches.
// - A stream fails without touching the target when it ends before that
//   bookmark, carries an ERROR, brings an end bookmark without a version or
//   with another annotation value, or brings no object for
//   `initialEventsIdleTimeout` before the end bookmark (the clock starts at
//   the first event, and other bookmarks do not reset it; until the first
//   event the transport bounds the wait). Such an attempt is retried after
//   the back-off.
// - The server does not speak the streamed listing when it refuses it (400
//   or 422 naming `sendInitialEvents` or `resourceVersionMatch`, as
//   kube-apiserver with the WatchList gate off answers), or when two streamed
//   attempts in a row end without a valid end bookmark (attempts that failed
//   otherwise neither count nor break the row). The reflector then lists in
//   pages and watches from the listing for the rest of its life. It logs once
//   which protocol it uses and why.
// - Every other failure (429, 5xx, a time-out, a 410) is retried with
//   back-off, doubling up to the maximum. A watch that ends or breaks after
//   the cache is filled resumes from the last version seen; only a 410 makes
//   it fill the cache again.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/kubeapi/client.h"
#include "pkg/kubecache/decoder.h"
#include "pkg/kubecache/object_set.h"
#include "pkg/kubeobjects/objects.h"

namespace corvane::kube {

// What a reflector writes to. Called on the reflector's thread only.
class ReflectorTarget {
 public:
  virtual ~ReflectorTarget() = default;
  // A complete set of the objects (by util::KeyOf): it replaces what is held,
  // and the cache is synced from then on.
  virtual void Replace(ObjectSet items) = 0;
  // One change read from a watch: "ADDED", "MODIFIED" or "DELETED".
  virtual void Apply(std::string_view type, ObjectPtr obj) = 0;
};

struct ReflectorOptions {
  base::Clock* clock = nullptr;  // null: the real clock
  int64_t pageSize = 500;        // objects per list page (paged listing)
  std::chrono::nanoseconds initialBackoff{std::chrono::milliseconds(800)};
  std::chrono::nanoseconds maxBackoff{std::chrono::seconds(30)};
  // The server-side time-out of a watch, spread at random up to twice this
  // (zero: the server's choice).
  std::chrono::nanoseconds watchTimeout{std::chrono::minutes(5)};
  // The longest a streamed listing may go without an object before its end
  // bookmark.
  std::chrono::nanoseconds initialEventsIdleTimeout{std::chrono::seconds(30)};
};

class Reflector {
 public:
  // `what` names the cache in logs ("persistentvolumes", "leases in ns").
  Reflector(ClientPtr client, Resource resource, std::string ns, ObjectDecoder decode,
            ReflectorTarget& target, ReflectorOptions options, std::string what);
  ~Reflector();

  // Starts the thread, named `threadName`; once.
  void Start(std::string threadName);
  // Ends the request in flight and the thread; waits for it.
  void Stop();

 private:
  enum class streamOutcome { kSynced, kRefused, kNoEndBookmark, kFailed };

  void Run();
  // One streamed watch from the start, on a connection of its own: fills
  // the target once the end bookmark came and ends there, `*rv` the
  // bookmark's version for WatchFrom.
  streamOutcome StreamedListing(std::string* rv, bool* progressed, base::Error* err);
  base::Error ListAndReplace(std::string* rv);
  base::Error WatchFrom(std::string* rv, bool* progressed);
  // The object of one event, in the encoding the event says.
  base::Error Decode(const WatchEvent& ev, ObjectPtr* obj) const;
  // Applies one ADDED, MODIFIED or DELETED event of a watch; `*rv` follows.
  base::Error ApplyEvent(const WatchEvent& ev, std::string* rv);
  void FallBackToPages(const std::string& why);
  int64_t WatchTimeoutSeconds();
  void SleepFor(std::chrono::nanoseconds d) EXCLUDES(mu_);

  const ClientPtr client_;
  const Resource resource_;
  const std::string ns_;
  const ObjectDecoder decode_;
  ReflectorTarget& target_;
  const ReflectorOptions options_;
  base::Clock& clock_;
  const std::string what_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;

  // The reflector thread's own.
  struct pageParser;  // the parser of list pages, reused across pages
  std::unique_ptr<pageParser> parser_;
  bool paged_ = false;          // fallen back to paged listing, for good
  bool announced_ = false;      // the protocol in use has been logged
  int streamsWithoutEnd_ = 0;   // streamed attempts in a row without a valid end bookmark

  base::Mutex mu_;
  base::CondVar stopCv_;  // ends the back-off sleep
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace corvane::kube
