/*
 * Builds the informer of a resource the first time it is asked for and keeps it for the factory's
 * life. Get holds the informers in one map under `mu_`, and Start and Shutdown walk that map, so a
 * caller takes its informers first and calls Start after, and once more for one taken later. The
 * getters also pick the decoders, which settle whether a watch asks for protobuf. Once shut down,
 * the factory starts nothing.
 */
#include "pkg/kubecache/factory.h"

#include <map>

#include "pkg/base/mutex.h"

namespace corvane::kube {
namespace {

template <typename T>
JsonDecoder FromJson(const DecodeOptions& options) {
  // The options are captured by value because the decoder outlives this call. On a failure `*out`
  // is left as it was.
  return [options](std::string_view json, ObjectPtr* out) {
    std::shared_ptr<T> obj;
    if (auto err = T::FromJson(json, options, &obj)) return err;
    *out = std::move(obj);
    return base::Error();
  };
}

// Volumes and claims in the read form are also read from protobuf, which the
// server writes and corvane reads faster than JSON; the whole form, and
// Leases (one object, seldom changed), from JSON alone.
template <typename T>
ObjectDecoder DecodeAs(const DecodeOptions& options, bool protobuf) {
  ObjectDecoder d{FromJson<T>(options), nullptr};
  if (options.readForm && protobuf) {
    d.protobuf = [options](std::string_view bytes, ObjectPtr* out) {
      std::shared_ptr<T> obj;
      if (auto err = T::FromProtobuf(bytes, options, &obj)) return err;
      *out = std::move(obj);
      return base::Error();
    };
  }
  return d;
}

class informerFactory : public InformerFactory {
 public:
  informerFactory(ClientPtr client, InformerFactoryOptions options)
      : client_(std::move(client)), options_(std::move(options)) {
    reflector_.clock = options_.clock;
    reflector_.pageSize = options_.pageSize;
    reflector_.initialBackoff = options_.initialBackoff;
    reflector_.maxBackoff = options_.maxBackoff;
    reflector_.watchTimeout = options_.watchTimeout;
    reflector_.initialEventsIdleTimeout = options_.initialEventsIdleTimeout;
  }
  ~informerFactory() override { Shutdown(); }

  Informer& PersistentVolumes() override {
    return Get(kPersistentVolumes, DecodeAs<PersistentVolume>(options_.decode, options_.protobuf));
  }
  Informer& PersistentVolumeClaims() override {
    return Get(kPersistentVolumeClaims,
               DecodeAs<PersistentVolumeClaim>(options_.decode, options_.protobuf));
  }
  Informer& Leases() override { return Get(kLeases, {FromJson<Lease>(options_.decode), nullptr}); }

  void Start() override {
    base::MutexLock lock(mu_);
    if (shutdown_) return;
    for (auto& [name, inf] : informers_) inf->Start();
  }

  void Shutdown() override {
    base::MutexLock lock(mu_);
    // Never cleared, so a later Start does nothing. `mu_` stays held while the informers stop, so
    // getters on other threads wait until then.
    shutdown_ = true;
    for (auto& [name, inf] : informers_) inf->Stop();
  }

 private:
  Informer& Get(const Resource& r, ObjectDecoder decode) {
    base::MutexLock lock(mu_);
    auto& slot = informers_[r.plural];
    // Only the first call's decoder is used. The map keeps a view of `r.plural`, so that text must
    // outlive the factory; entries are never erased, so the returned reference stays valid as long
    // as the factory.
    if (!slot) slot = NewInformer(client_, r, options_.namespace_, decode, reflector_);
    return *slot;
  }

  const ClientPtr client_;
  const InformerFactoryOptions options_;
  ReflectorOptions reflector_;
  base::Mutex mu_;
  std::map<std::string_view, std::unique_ptr<RunningInformer>> informers_ GUARDED_BY(mu_);
  bool shutdown_ GUARDED_BY(mu_) = false;
};

}  // namespace

InformerFactoryPtr NewInformerFactory(ClientPtr client, InformerFactoryOptions options) {
  return std::make_unique<informerFactory>(std::move(client), std::move(options));
}

}  // namespace corvane::kube
