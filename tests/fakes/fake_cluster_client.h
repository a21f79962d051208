// FakeClusterClient is an in-memory stand-in for the cluster API behind the
// Client interface: objects by resource, resource versions, list pages,
// merge patches, watch streams fed by every change, streamed listings (a
// watch with sendInitialEvents, recorded as verb "watchlist"), failures (or
// thrown faults) injected per verb, scripted list and streamed-listing
// answers, requests held until released, and a record of every request.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/kubeapi/client.h"

namespace corvane::fakes {

class FakeClusterClient : public kube::Client {
 public:
  struct Request {
    std::string verb;  // "get", "list", "create", "patch", "watch", "watchlist"
    std::string resource;
    std::string ns;
    std::string name;       // create: the name in the body
    std::string body;       // create and patch
    std::string patchType;  // patch
    std::string options;    // list: "limit=..,continue=..", watch: "rv=.."
    bool protobuf = false;  // watch: asked for protobuf
  };

  // Changes made directly, as another client would; each gets the next
  // resourceVersion and is sent to the open watches.
  void Upsert(const kube::Resource& r, std::string json);
  void Delete(const kube::Resource& r, std::string_view ns, std::string_view name);
  // The stored JSON of an object ("" when absent).
  std::string Object(const kube::Resource& r, std::string_view ns, std::string_view name) const;

  // The next `times` calls of `verb` fail with `err` (times < 0: all of them
  // until told otherwise; times == 0 ends that).
  void FailNext(const std::string& verb, base::Error err, int times = 1);
  // The next call of `verb` throws std::runtime_error(what), as a fault in a
  // transport would.
  void ThrowNext(const std::string& verb, std::string what);
  // Lists answer these bodies in turn, whatever is stored (the last one
  // again once they are used up). Until the last one was answered, every
  // watch fails with 410 Gone, so each listing is followed by the next.
  void AnswerListsWith(std::vector<std::string> bodies);
  // Whether a streamed listing is served, as kube-apiserver does by default
  // (every stored object as ADDED, the bookmark that ends the initial events,
  // then the changes), or refused with the 422 a server with the WatchList
  // feature gate off answers. Refused until told otherwise.
  void ServeWatchList(bool serve);
  // Streamed listings answer these streams in turn (the last one again once
  // they are used up), whatever is stored or ServeWatchList says; a stream
  // ends cleanly after its events. An event "ERROR" ends it with the HTTP
  // status of its object's "code", as the real client does; an event "HANG"
  // keeps it open, silent, until the caller ends it.
  void AnswerWatchListsWith(std::vector<std::vector<kube::WatchEvent>> streams);
  // While held, every request waits, once recorded, until released; a test
  // sees a caller blocked in the middle of a call.
  void Hold(bool hold);
  // Ends every open watch cleanly, as a server time-out does.
  void EndWatches();
  // Forgets the history: watches from older versions get 410 Gone.
  void Compact();

  std::vector<Request> Requests() const;
  // The recorded requests of one verb.
  std::vector<Request> Requests(const std::string& verb) const;
  // Waits (real time, at most `timeout`) until `n` requests were recorded
  // and returns them all.
  std::vector<Request> WaitForRequests(size_t n,
                                       std::chrono::nanoseconds timeout = std::chrono::seconds(10));
  std::string CurrentResourceVersion() const;

  // A call whose context has ended fails with the context's error, also
  // while it is held.
  base::Error Get(const base::Context& ctx, const kube::Resource& r, std::string_view ns,
                  std::string_view name, std::string* out) override;
  base::Error List(const base::Context& ctx, const kube::Resource& r, std::string_view ns,
                   const kube::ListOptions& opts, std::string* out) override;
  base::Error Create(const base::Context& ctx, const kube::Resource& r, std::string_view ns,
                     std::string_view body, std::string* out) override;
  base::Error Patch(const base::Context& ctx, const kube::Resource& r, std::string_view ns,
                    std::string_view name, std::string_view patchType, std::string_view body,
                    std::string* out) override;
  base::Error Watch(const kube::Resource& r, std::string_view ns,
                    const kube::WatchOptions& opts, const base::Context& ctx,
                    const std::function<bool(const kube::WatchEvent&)>& onEvent) override;

 private:
  struct change {
    int64_t rv;
    std::string resource;
    std::string ns;
    std::string type;
    std::string json;
  };
  base::Error Injected(const std::string& verb);  // REQUIRES(mu_)
  // Records `r`, then waits while requests are held and `ctx` lives; the
  // context's error once it has ended.
  base::Error Record(std::unique_lock<std::mutex>& lock, const base::Context& ctx, Request r);
  // Wakes the waiters of Record when `ctx` ends, for as long as it lives.
  class cancelWaker;
  std::string Store(const kube::Resource& r, std::string json,
                    const char* type);  // REQUIRES(mu_)

  mutable std::mutex mu_;
  // Signalled on every change, recorded request and release.
  mutable std::condition_variable changed_;
  int64_t rv_ = 1;
  int64_t compactedAt_ = 0;
  int64_t watchGeneration_ = 0;
  std::map<std::string, std::map<std::string, std::string>> objects_;  // resource -> key -> JSON
  std::vector<change> history_;
  std::map<std::string, std::deque<base::Error>> failures_;
  std::map<std::string, base::Error> failAlways_;
  std::map<std::string, std::string> throwNext_;  // verb -> what
  std::vector<std::string> listScript_;
  size_t listsAnswered_ = 0;  // from listScript_
  bool serveWatchList_ = false;
  std::vector<std::vector<kube::WatchEvent>> watchListScript_;
  size_t watchListsAnswered_ = 0;
  bool hold_ = false;
  std::vector<Request> requests_;
};

}  // namespace corvane::fakes
