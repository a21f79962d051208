// Keys of cluster objects: "<namespace>/<name>", or the bare name for an
// object without namespace (a PersistentVolume). The caches hold objects by
// this key, and a claim's key is the unit of the work queue and of the
// in-progress set, so every place that makes or reads one goes through here.
// Plain functions of their arguments; safe to call from any thread.
//
// The header needs nothing from pkg/kubeobjects, whose objects it keys: KeyOf
// takes any metadata with `namespace_` and `name` (kube::MetaView, kube::ObjectMeta).
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/format.h"

namespace corvane::util {

// The key of the object `name` in namespace `ns` (empty for none).
inline std::string JoinKey(std::string_view ns, std::string_view name) {
  std::string key;
  if (!ns.empty()) {
    key.reserve(ns.size() + 1 + name.size());
    key.append(ns).push_back('/');
  }
  key.append(name);
  return key;
}

// The key of the object that `meta` describes.
template <typename Meta>
std::string KeyOf(const Meta& meta) {
  return JoinKey(meta.namespace_, meta.name);
}

// The claim key of a PVC (any object with `Namespace()` and `Name()`): the
// unit of the work queue, of the in-progress set and of every `pvc` key of a
// log line.
template <typename Claim>
std::string PVCKey(const Claim& pvc) {
  return JoinKey(pvc.Namespace(), pvc.Name());
}

// Splits a key into namespace and name. A key without "/" is a name without
// namespace; the parts around the one "/" are taken as they are, even when
// empty. A key with more than one "/" is refused and leaves the outputs alone.
inline base::Error SplitKey(std::string_view key, std::string* ns, std::string* name) {
  const size_t slash = key.find('/');
  if (slash == std::string_view::npos) {
    ns->clear();
    name->assign(key);
    return {};
  }
  if (key.find('/', slash + 1) != std::string_view::npos) {
    return base::Errorf("unexpected key format: %q", key);
  }
  ns->assign(key.substr(0, slash));
  name->assign(key.substr(slash + 1));
  return {};
}

}  // namespace corvane::util
