// InformerFactory hands out one watch cache per kind, watching all
// namespaces or one namespace. Start starts every cache taken so far, each
// once; Shutdown stops them and waits for their threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/kubeapi/client.h"
#include "pkg/kubecache/informer.h"

namespace corvane::kube {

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
  // The watches of volumes and claims kept in the read form ask for
  // protobuf (a server may still answer JSON); false: JSON, as every other
  // watch and list (to compare the two).
  bool protobuf = true;
  // How each cache lists and watches (see reflector.h): objects per list
  // page when it lists in pages; the back-off after a failed attempt
  // (doubling up to the maximum); the server-side time-out of a watch,
  // spread at random up to twice this (zero: the server's choice); the
  // longest silence of a streamed listing before its end bookmark.
  int64_t pageSize = 500;
  std::chrono::nanoseconds initialBackoff{std::chrono::milliseconds(800)};
  std::chrono::nanoseconds maxBackoff{std::chrono::seconds(30)};
  std::chrono::nanoseconds watchTimeout{std::chrono::minutes(5)};
  std::chrono::nanoseconds initialEventsIdleTimeout{std::chrono::seconds(30)};
};

InformerFactoryPtr NewInformerFactory(ClientPtr client, InformerFactoryOptions options);

}  // namespace corvane::kube
