// FakeClusterClient is an in-memory stand-in for the cluster API behind the
// Client interface: objects by resource, resource versions, list pages,
// merge patches, watch streams fed by every change, failures injected per
// verb, and a record of every request. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/cluster/client.h"

namespace corvane::fakes {

class FakeClusterClient : public cluster::Client {
 public:
  struct Request {
    std::string verb;  // "get", "list", "create", "patch", "watch"
    std::string resource;
    std::string ns;
    std::string name;
    std::string body;     // create and patch
    std::string options;  // list: "limit=..,continue=..", watch: "rv=.."
  };

  // Changes made directly, as another client would; each gets the next
  // resourceVersion and is sent to the open watches.
  void Upsert(const cluster::Resource& r, std::string json);
  void Delete(const cluster::Resource& r, std::string_view ns, std::string_view name);
  // The stored JSON of an object ("" when absent).
  std::string Object(const cluster::Resource& r, std::string_view ns, std::string_view name) const;

  // The next `times` calls of `verb` fail with `err` (times < 0: all of them).
  void FailNext(const std::string& verb, base::Error err, int times = 1);
  // Ends every open watch cleanly, as a server time-out does.
  void EndWatches();
  // Forgets the history: watches from older versions get 410 Gone.
  void Compact();

  std::vector<Request> Requests() const;
  std::string CurrentResourceVersion() const;

  base::Error Get(const cluster::Resource& r, std::string_view ns, std::string_view name,
                  std::string* out) override;
  base::Error List(const cluster::Resource& r, std::string_view ns,
                   const cluster::ListOptions& opts, std::string* out) override;
  base::Error Create(const cluster::Resource& r, std::string_view ns, std::string_view body,
                     std::string* out) override;
  base::Error Patch(const cluster::Resource& r, std::string_view ns, std::string_view name,
                    std::string_view patchType, std::string_view body, std::string* out) override;
  base::Error Watch(const cluster::Resource& r, std::string_view ns,
                    const cluster::WatchOptions& opts, const base::Context& ctx,
                    const std::function<bool(const cluster::WatchEvent&)>& onEvent) override;

 private:
  struct change {
    int64_t rv;
    std::string resource;
    std::string ns;
    std::string type;
    std::string json;
  };
  base::Error Injected(const std::string& verb);  // REQUIRES(mu_)
  void Record(Request r);                         // REQUIRES(mu_)
  std::string Store(const cluster::Resource& r, std::string json,
                    const char* type);  // REQUIRES(mu_)

  mutable std::mutex mu_;
  std::condition_variable changed_;
  int64_t rv_ = 1;
  int64_t compactedAt_ = 0;
  int64_t watchGeneration_ = 0;
  std::map<std::string, std::map<std::string, std::string>> objects_;  // resource -> key -> JSON
  std::vector<change> history_;
  std::map<std::string, std::deque<base::Error>> failures_;
  std::map<std::string, base::Error> failAlways_;
  std::vector<Request> requests_;
};

}  // namespace corvane::fakes
