/*
 * Answers cluster API calls from JSON texts held in memory, under one mutex. A change, whether
 * made directly by a test or through Create and Patch, ends in Store, which numbers it, updates
 * the object map, appends it to the history and signals the shared condition variable. Get, List,
 * Create and Patch start alike: arm a cancelWaker, lock, Record the request (which waits while
 * requests are held), then let Injected fail or throw before the objects are used. Watch manages
 * its own cancel callback, then follows the history from its own position and drops the lock
 * around onEvent, so a callback may call the fake.
 */
#include "tests/fakes/fake_cluster_client.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "pkg/base/format.h"
#include "pkg/util/keys.h"

namespace corvane::fakes {
namespace {

using nlohmann::json;

base::Error NotFound(const kube::Resource& r, std::string_view name) {
  return base::Error::Coded(base::kHttpDomain, 404,
                            base::Sprintf("%s %q not found", r.plural, name), "NotFound");
}

// A cluster-scoped resource matches whatever namespace is asked for; for a namespaced one an empty
// `want` means all namespaces.
bool InScope(const kube::Resource& r, std::string_view want, const std::string& ns) {
  return !r.namespaced || want.empty() || want == ns;
}

}  // namespace

// The caller holds mu_. The new version is written into the text before it is kept, so the map,
// the history and the returned string agree. rv_ starts at 1, so the first change carries version
// "2".
std::string FakeClusterClient::Store(const kube::Resource& r, std::string text,
                                     const char* type) {
  json obj = json::parse(text);
  auto& meta = obj["metadata"];
  meta["resourceVersion"] = std::to_string(++rv_);
  // Upsert replaces the whole text, so an object sent without a uid gets a new one each time.
  // Patch merges into the stored text and so keeps the uid unless the patch touches it.
  if (!meta.contains("uid")) meta["uid"] = base::Sprintf("uid-%d", rv_);
  std::string ns = meta.value("namespace", "");
  std::string key = util::JoinKey(r.namespaced ? ns : "", meta.value("name", ""));
  std::string out = obj.dump();
  // Compared as a string_view because == on two char pointers would compare addresses. A deletion
  // leaves the map but still gets a version and a history entry holding the last state, which is
  // what watches deliver.
  if (std::string_view(type) == "DELETED") {
    objects_[std::string(r.plural)].erase(key);
  } else {
    objects_[std::string(r.plural)][key] = out;
  }
  // Versions grow under the same lock, so the history stays sorted by rv; Watch relies on that
  // when it moves its position to the last entry delivered.
  history_.push_back({rv_, std::string(r.plural), ns, type, out});
  changed_.notify_all();
  return out;
}

void FakeClusterClient::Upsert(const kube::Resource& r, std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  json obj = json::parse(text);
  std::string key = util::JoinKey(r.namespaced ? obj["metadata"].value("namespace", "") : "",
                        obj["metadata"].value("name", ""));
  // Must be looked up before Store, which inserts the object and would make every change look like
  // MODIFIED.
  bool exists = objects_[std::string(r.plural)].count(key) > 0;
  Store(r, std::move(text), exists ? "MODIFIED" : "ADDED");
}

void FakeClusterClient::Delete(const kube::Resource& r, std::string_view ns,
                               std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& objs = objects_[std::string(r.plural)];
  auto it = objs.find(util::JoinKey(r.namespaced ? ns : "", name));
  if (it == objs.end()) return;
  // Store takes the text by value, so the copy outlives the erase of the map entry it came from.
  Store(r, it->second, "DELETED");
}

std::string FakeClusterClient::Object(const kube::Resource& r, std::string_view ns,
                                      std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto res = objects_.find(std::string(r.plural));
  if (res == objects_.end()) return {};
  auto it = res->second.find(util::JoinKey(r.namespaced ? ns : "", name));
  return it == res->second.end() ? std::string() : it->second;
}

void FakeClusterClient::FailNext(const std::string& verb, base::Error err, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  // A lasting failure sits apart from the queued ones and Injected looks at it first. A count of
  // zero or more ends it; zero queues nothing new but leaves failures queued earlier in place.
  if (times < 0) {
    failAlways_[verb] = err;
    return;
  }
  failAlways_.erase(verb);
  for (int i = 0; i < times; ++i) failures_[verb].push_back(err);
}

void FakeClusterClient::EndWatches() {
  std::lock_guard<std::mutex> lock(mu_);
  // An open watch remembers the generation it started with and ends without an error once it
  // differs; watches opened later take the new number and are not affected.
  ++watchGeneration_;
  changed_.notify_all();
}

void FakeClusterClient::Compact() {
  std::lock_guard<std::mutex> lock(mu_);
  // Stored objects stay; only the way back to older versions is cut. With rv_ at 7, a watch from 6
  // now gets 410 while one from 7 is still served. List applies the same bound to continue tokens.
  compactedAt_ = rv_;
  history_.clear();
  ++watchGeneration_;
  changed_.notify_all();
}

void FakeClusterClient::ThrowNext(const std::string& verb, std::string what) {
  std::lock_guard<std::mutex> lock(mu_);
  throwNext_[verb] = std::move(what);
}

void FakeClusterClient::AnswerListsWith(std::vector<std::string> bodies) {
  std::lock_guard<std::mutex> lock(mu_);
  listScript_ = std::move(bodies);
  // Counting restarts with the new script. An empty script makes List serve the stored objects
  // again.
  listsAnswered_ = 0;
}

void FakeClusterClient::ServeWatchList(bool serve) {
  std::lock_guard<std::mutex> lock(mu_);
  serveWatchList_ = serve;
}

void FakeClusterClient::AnswerWatchListsWith(std::vector<std::vector<kube::WatchEvent>> streams) {
  std::lock_guard<std::mutex> lock(mu_);
  watchListScript_ = std::move(streams);
  watchListsAnswered_ = 0;
}

void FakeClusterClient::Hold(bool hold) {
  std::lock_guard<std::mutex> lock(mu_);
  hold_ = hold;
  changed_.notify_all();
}

std::vector<FakeClusterClient::Request> FakeClusterClient::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<FakeClusterClient::Request> FakeClusterClient::Requests(const std::string& verb) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Request> out;
  for (const auto& r : requests_)
    if (r.verb == verb) out.push_back(r);
  return out;
}

std::vector<FakeClusterClient::Request> FakeClusterClient::WaitForRequests(
    size_t n, std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // On a time-out the requests recorded so far are returned, so the caller has to check the size.
  // `n` counts from the creation of the fake, since requests are not removed.
  changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  return requests_;
}

std::string FakeClusterClient::CurrentResourceVersion() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::to_string(rv_);
}

// Precedence is a pending throw, then a lasting failure, then the queue; one call uses up at most
// one of the one-shot entries. An empty error means the call goes on.
base::Error FakeClusterClient::Injected(const std::string& verb) {
  if (auto it = throwNext_.find(verb); it != throwNext_.end()) {
    // Copied because the erase destroys the string it refers to.
    const std::string what = it->second;
    throwNext_.erase(it);
    throw std::runtime_error(what);
  }
  if (auto it = failAlways_.find(verb); it != failAlways_.end()) return it->second;
  auto& q = failures_[verb];
  if (q.empty()) return {};
  base::Error err = q.front();
  q.pop_front();
  return err;
}

// A condition variable knows nothing of contexts, so a call blocked in Record needs this callback
// to notice that its context ended. Declare it before the lock: it is then built without mu_,
// which the callback takes, and destroyed after the lock is released.
class FakeClusterClient::cancelWaker {
 public:
  cancelWaker(FakeClusterClient* fake, const base::Context& ctx) : ctx_(ctx) {
    // Registered before the fake's lock is taken: on an ended context it
    // runs at once.
    id_ = ctx.OnCancel([fake] {
      // Holding mu_ keeps the notify from falling between a waiter's check of ctx.Done() and the
      // start of its wait, where it would be lost.
      std::lock_guard<std::mutex> l(fake->mu_);
      fake->changed_.notify_all();
    });
  }
  ~cancelWaker() { ctx_.RemoveCallback(id_); }
  cancelWaker(const cancelWaker&) = delete;
  cancelWaker& operator=(const cancelWaker&) = delete;

 private:
  const base::Context ctx_;
  uint64_t id_;
};

// The request is recorded before the wait, so WaitForRequests sees a held call. The context's
// error is returned even when nothing is held; callers that return on it leave injected failures
// for the next call.
base::Error FakeClusterClient::Record(std::unique_lock<std::mutex>& lock,
                                      const base::Context& ctx, Request r) {
  requests_.push_back(std::move(r));
  changed_.notify_all();
  changed_.wait(lock, [&] { return !hold_ || ctx.Done(); });
  return ctx.Err();
}

base::Error FakeClusterClient::Get(const base::Context& ctx, const kube::Resource& r,
                                   std::string_view ns, std::string_view name,
                                   std::string* out) {
  cancelWaker waker(this, ctx);
  std::unique_lock<std::mutex> lock(mu_);
  Request req{"get", std::string(r.plural), std::string(ns), std::string(name), {}, {}, {}};
  if (auto err = Record(lock, ctx, std::move(req))) return err;
  if (auto err = Injected("get")) return err;
  auto& objs = objects_[std::string(r.plural)];
  auto it = objs.find(util::JoinKey(r.namespaced ? ns : "", name));
  if (it == objs.end()) return NotFound(r, name);
  *out = it->second;
  return {};
}

base::Error FakeClusterClient::List(const base::Context& ctx, const kube::Resource& r,
                                    std::string_view ns, const kube::ListOptions& opts,
                                    std::string* out) {
  cancelWaker waker(this, ctx);
  std::unique_lock<std::mutex> lock(mu_);
  Request req{"list",
              std::string(r.plural),
              std::string(ns),
              {},
              {},
              {},
              base::Sprintf("limit=%d,continue=%s", opts.limit, opts.continueToken)};
  if (auto err = Record(lock, ctx, std::move(req))) return err;
  if (auto err = Injected("list")) return err;
  // The index stops at the last body while the count goes on: two bodies are served as 0, 1, 1.
  // Watch compares this count with the script's size.
  if (!listScript_.empty()) {
    *out = listScript_[std::min(listsAnswered_, listScript_.size() - 1)];
    ++listsAnswered_;
    return {};
  }
  // A continue token is "<resourceVersion>:<offset>" of the first page.
  int64_t listRv = rv_;
  size_t offset = 0;
  if (!opts.continueToken.empty()) {
    size_t colon = opts.continueToken.find(':');
    listRv = std::stoll(opts.continueToken.substr(0, colon));
    offset = std::stoul(opts.continueToken.substr(colon + 1));
    if (listRv < compactedAt_)
      return base::Error::Coded(base::kHttpDomain, 410,
                                "The provided continue parameter is too old", "Expired");
  }
  json items = json::array();
  size_t index = 0;
  std::string next;
  for (const auto& [key, text] : objects_[std::string(r.plural)]) {
    json obj = json::parse(text);
    // Skipped before `index` is counted, so a token's offset counts only objects in scope.
    if (!InScope(r, ns, obj["metadata"].value("namespace", ""))) continue;
    if (index++ < offset) continue;
    // Checked when one more object turns up, so a list that exactly fills the page gets no token.
    // With limit 2 and three objects at version 7, the third ends the page with "7:2"; the next
    // call skips two and returns the third. A limit of 0 means no paging.
    if (opts.limit > 0 && int64_t(items.size()) == opts.limit) {
      next = base::Sprintf("%d:%d", listRv, int64_t(index - 1));
      break;
    }
    items.push_back(std::move(obj));
  }
  json list = {{"kind", "List"},
               {"apiVersion", "v1"},
               {"metadata", {{"resourceVersion", std::to_string(listRv)}}},
               {"items", items}};
  if (!next.empty()) list["metadata"]["continue"] = next;
  *out = list.dump();
  return {};
}

base::Error FakeClusterClient::Create(const base::Context& ctx, const kube::Resource& r,
                                      std::string_view ns, std::string_view body,
                                      std::string* out) {
  cancelWaker waker(this, ctx);
  std::unique_lock<std::mutex> lock(mu_);
  // Parsed without exceptions, so a malformed body is still recorded, with an empty name, before
  // it is answered with 400.
  json obj = json::parse(body, nullptr, false);
  std::string named;
  if (obj.is_object() && obj["metadata"].is_object()) named = obj["metadata"].value("name", "");
  Request req{"create", std::string(r.plural), std::string(ns), named, std::string(body), {}, {}};
  if (auto err = Record(lock, ctx, std::move(req))) return err;
  if (auto err = Injected("create")) return err;
  if (!obj.is_object() || !obj["metadata"].is_object())
    return base::Error::Coded(base::kHttpDomain, 400, "malformed object", "BadRequest");
  // The namespace of the call overrides the one in the body, so Store builds its key from the
  // namespace used in the duplicate check below.
  if (r.namespaced && !ns.empty()) obj["metadata"]["namespace"] = ns;
  std::string name = obj["metadata"].value("name", "");
  if (objects_[std::string(r.plural)].count(util::JoinKey(r.namespaced ? ns : "", name)))
    return base::Error::Coded(base::kHttpDomain, 409,
                              base::Sprintf("%s %q already exists", r.plural, name),
                              "AlreadyExists");
  std::string stored = Store(r, obj.dump(), "ADDED");
  // `out` may be null here and in Patch, unlike in Get and List, which write to it
  // unconditionally.
  if (out) *out = stored;
  return {};
}

base::Error FakeClusterClient::Patch(const base::Context& ctx, const kube::Resource& r,
                                     std::string_view ns, std::string_view name,
                                     std::string_view patchType, std::string_view body,
                                     std::string* out) {
  cancelWaker waker(this, ctx);
  std::unique_lock<std::mutex> lock(mu_);
  Request req{"patch",           std::string(r.plural), std::string(ns),
              std::string(name), std::string(body),     std::string(patchType),
              {}};
  if (auto err = Record(lock, ctx, std::move(req))) return err;
  if (auto err = Injected("patch")) return err;
  if (patchType != kube::kMergePatch && patchType != kube::kStrategicMergePatch)
    return base::Error::Coded(base::kHttpDomain, 415, "the fake takes merge patches only",
                              "UnsupportedMediaType");
  auto& objs = objects_[std::string(r.plural)];
  auto it = objs.find(util::JoinKey(r.namespaced ? ns : "", name));
  if (it == objs.end()) return NotFound(r, name);
  json patch = json::parse(body, nullptr, false);
  if (patch.is_discarded())
    return base::Error::Coded(base::kHttpDomain, 400, "the patch is not valid JSON", "BadRequest");
  // For maps such as metadata.annotations a strategic merge is a merge.
  json obj = json::parse(it->second);
  // Under merge patch rules a null removes its key and an array is replaced as a whole. A
  // resourceVersion in the patch is not compared with the stored one; Store overwrites it.
  obj.merge_patch(patch);
  std::string stored = Store(r, obj.dump(), "MODIFIED");
  if (out) *out = stored;
  return {};
}

base::Error FakeClusterClient::Watch(
    const kube::Resource& r, std::string_view ns, const kube::WatchOptions& opts,
    const base::Context& ctx, const std::function<bool(const kube::WatchEvent&)>& onEvent) {
  // Registered before the lock is taken: on a cancelled context it runs at once.
  uint64_t id = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> l(mu_);
    changed_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  // Streamed listings have a verb of their own, so failures can be injected into them without
  // touching plain watches.
  const std::string verb = opts.sendInitialEvents ? "watchlist" : "watch";
  // A watch whose context ends while held goes on to its loop, which sees it.
  Request req{verb, std::string(r.plural), std::string(ns), {}, {}, {},
              "rv=" + opts.resourceVersion};
  req.protobuf = opts.protobuf;
  Record(lock, ctx, std::move(req));
  base::Error result;
  try {
    result = Injected(verb);
  } catch (...) {
    // There is no cancelWaker here, so each way out releases the lock and then removes the
    // callback, which itself takes mu_.
    lock.unlock();
    ctx.RemoveCallback(id);
    throw;
  }
  if (!result && opts.sendInitialEvents && !watchListScript_.empty()) {
    // Copied, because the lock is dropped during onEvent and AnswerWatchListsWith may replace the
    // script meanwhile.
    const auto script =
        watchListScript_[std::min(watchListsAnswered_++, watchListScript_.size() - 1)];
    for (const auto& ev : script) {
      if (ev.type == "HANG") {
        // Only the end of the context ends this wait; EndWatches and Compact merely wake it to
        // check again.
        changed_.wait(lock, [&] { return ctx.Done(); });
        result = ctx.Err();
        break;
      }
      if (ev.type == "ERROR") {
        json st = json::parse(ev.object, nullptr, false);
        int code = st.is_object() ? st.value("code", 500) : 500;
        result = base::Error::Coded(base::kHttpDomain, code, ev.object, "");
        break;
      }
      lock.unlock();
      bool more = onEvent(ev);
      lock.lock();
      if (!more) break;
    }
    lock.unlock();
    ctx.RemoveCallback(id);
    return result;
  }
  if (!result && opts.sendInitialEvents && !serveWatchList_) {
    result = base::Error::Coded(
        base::kHttpDomain, 422,
        "ListOptions.meta.k8s.io \"\" is invalid: sendInitialEvents: Forbidden: "
        "sendInitialEvents is forbidden for watch unless the WatchList feature gate is enabled",
        "Invalid");
  }
  // With two scripted bodies, a watch after the first list fails (1 < 2) and one after the second
  // is served. Without a script 0 < 0 is false and this never applies.
  if (!result && listsAnswered_ < listScript_.size())
    result = base::Error::Coded(base::kHttpDomain, 410, "too old resource version", "Expired");
  int64_t from = opts.resourceVersion.empty() ? rv_ : std::stoll(opts.resourceVersion);
  if (!result && opts.sendInitialEvents) {
    // The newest state (a version asked for is never newer here), then the
    // bookmark that ends it, then the changes after it.
    from = rv_;
    // Collected under the lock but delivered without it. Changes made during delivery have
    // versions above `from`, so the loop below picks them up.
    std::vector<kube::WatchEvent> initial;
    for (const auto& [key, text] : objects_[std::string(r.plural)]) {
      json obj = json::parse(text);
      if (InScope(r, ns, obj["metadata"].value("namespace", ""))) initial.push_back({"ADDED", text});
    }
    if (opts.allowBookmarks) {
      json mark = {{"kind", "Bookmark"},
                   {"metadata",
                    {{"resourceVersion", std::to_string(from)},
                     {"annotations", {{"k8s.io/initial-events-end", "true"}}}}}};
      initial.push_back({"BOOKMARK", mark.dump()});
    }
    lock.unlock();
    // Once the callback declines an event the rest are skipped, and the watch ends without an
    // error.
    bool more = true;
    for (const auto& ev : initial)
      if (more) more = onEvent(ev);
    lock.lock();
    if (!more) {
      lock.unlock();
      ctx.RemoveCallback(id);
      return {};
    }
  }
  // This can also end a streamed listing, when changes and a Compact came while its initial events
  // were delivered.
  if (!result && from < compactedAt_)
    result = base::Error::Coded(
        base::kHttpDomain, 410,
        base::Sprintf("too old resource version: %d (%d)", from, compactedAt_), "Expired");
  const int64_t generation = watchGeneration_;
  while (!result) {
    // These checks come before the history scan and run again after each batch and wake-up. An
    // ended context gives its error, a new generation a clean end.
    if ((result = ctx.Err())) break;
    if (watchGeneration_ != generation) break;
    // Holds copies, since history_ may grow or be cleared while the lock is dropped for a
    // callback.
    std::vector<change> batch;
    for (const auto& c : history_)
      if (c.rv > from && c.resource == r.plural && InScope(r, ns, c.ns)) batch.push_back(c);
    if (batch.empty()) {
      // Needs no predicate: any signal or spurious wake-up goes back to the checks at the top of
      // the loop.
      changed_.wait(lock);
      continue;
    }
    bool stop = false;
    for (const auto& c : batch) {
      // Moving on here keeps an entry from being sent twice. From 5, with matching changes 6 and 8
      // and a 7 of another resource, the batch is 6 and 8, `from` ends at 8 and the next scan
      // finds nothing.
      from = c.rv;
      kube::WatchEvent ev{c.type, c.json};
      lock.unlock();
      bool more = onEvent(ev);
      lock.lock();
      if (!more) {
        stop = true;
        break;
      }
    }
    if (stop) break;
  }
  lock.unlock();
  ctx.RemoveCallback(id);
  return result;
}

}  // namespace corvane::fakes
