// Client is corvane's one way to the Kubernetes API: a small set of REST
// verbs over JSON bodies. The real implementation speaks HTTPS with the
// configured credentials and throttles every request by one token bucket;
// tests put a double here.
//
// Every failure is a base::Error. An answer of the API server other than 2xx
// is a Status error: domain base::kHttpDomain, code the HTTP status, reason the
// Status's reason ("NotFound", "AlreadyExists", ...), message the Status's
// message. Transport failures carry no HTTP code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace corvane::kube {

// A resource of the API: group ("" for core), version, plural name.
struct Resource {
  std::string_view group;
  std::string_view version;
  std::string_view plural;
  bool namespaced;
};
inline constexpr Resource kPersistentVolumes{"", "v1", "persistentvolumes", false};
inline constexpr Resource kPersistentVolumeClaims{"", "v1", "persistentvolumeclaims", true};
inline constexpr Resource kEvents{"", "v1", "events", true};
inline constexpr Resource kLeases{"coordination.k8s.io", "v1", "leases", true};

inline constexpr std::string_view kStrategicMergePatch = "application/strategic-merge-patch+json";
inline constexpr std::string_view kMergePatch = "application/merge-patch+json";

struct ListOptions {
  std::string resourceVersion;  // empty: the newest
  int64_t limit = 0;            // 0: all at once
  std::string continueToken;
};

struct WatchOptions {
  std::string resourceVersion;  // watch changes after this version
  int64_t timeoutSeconds = 0;   // 0: the server's choice
  bool allowBookmarks = true;
  // A streamed listing: the server first sends every object as ADDED, then
  // a bookmark annotated "k8s.io/initial-events-end" (sent only with
  // allowBookmarks), then the changes; resourceVersion is then the oldest
  // state the listing may show (empty: the newest).
  bool sendInitialEvents = false;
  // Over a connection of its own (Connection::kOwn of transport.h), in
  // HTTP/1.1, closed when the watch ends; for a streamed listing that ends
  // at its end bookmark. No other request ever goes over it. kube-apiserver
  // writes the HTTP/2 streams of one connection through one writer, in
  // frames of 4 KiB: two listings of tens of megabytes each at once come
  // about half again as fast over connections of their own. Once requests
  // have been answered over HTTP/2, the transport's check of that
  // connection also shuts this one down when it brought nothing while the
  // check ran (transport.h); before, only the watch's own bounds hold. Keep
  // it for streams that end soon.
  bool ownConnection = false;
  // Ask for the stream in Kubernetes' protobuf encoding, taking JSON from a
  // server that answers so: the events then say which they carry. The
  // server's protobuf is cheaper to write and to read than its JSON.
  bool protobuf = false;
};

// One event of a watch stream: the type ("ADDED", "MODIFIED", "DELETED",
// "BOOKMARK", "ERROR") and the object: its JSON, or with `protobuf` its own
// protobuf encoding (what the envelope held).
struct WatchEvent {
  std::string type;
  std::string object;
  bool protobuf = false;
};

class Client {
 public:
  virtual ~Client() = default;

  // Every call runs under `ctx`: its cancellation or its deadline ends the
  // request in flight, the wait for the rate limiter and a wait the server
  // asked for (Retry-After), and the call then returns the context's error.
  // So whoever stops a component cancels its requests and never waits on
  // one.
  //
  // `ns` is ignored for cluster-scoped resources and means all namespaces
  // when empty for List and Watch. Results are the JSON bodies of the answer.
  virtual base::Error Get(const base::Context& ctx, const Resource& r, std::string_view ns,
                          std::string_view name, std::string* out) = 0;
  virtual base::Error List(const base::Context& ctx, const Resource& r, std::string_view ns,
                           const ListOptions& opts, std::string* out) = 0;
  virtual base::Error Create(const base::Context& ctx, const Resource& r, std::string_view ns,
                             std::string_view body, std::string* out) = 0;
  // `patchType` is the Content-Type of the patch (kStrategicMergePatch...).
  virtual base::Error Patch(const base::Context& ctx, const Resource& r, std::string_view ns,
                            std::string_view name, std::string_view patchType,
                            std::string_view body, std::string* out) = 0;
  // Streams the watch until the server ends it, it fails, `onEvent` returns
  // false, or `ctx` is cancelled (then it returns the context's error).
  // A clean end of the stream by the server returns no error.
  virtual base::Error Watch(const Resource& r, std::string_view ns, const WatchOptions& opts,
                            const base::Context& ctx,
                            const std::function<bool(const WatchEvent&)>& onEvent) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace corvane::kube
