// ObjectSet: cached objects found by their key (util::KeyOf), the key read
// from each object's own namespace and name instead of kept beside it. A
// cache holds tens of thousands of volumes and claims; a map from a copied
// key string costs about 130 bytes per entry, this set 32 (one pointer and
// the shared pointer per node, no cached hash). Every element has metadata.
// Not safe for concurrent change, safe for concurrent reading.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "pkg/kubeobjects/objects.h"

namespace corvane::kube {

namespace objectset {

// FNV-1a over the key's text, fed in parts so that an object hashes as its
// key does without the key being built.
inline uint64_t Feed(uint64_t h, std::string_view s) {
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}
inline uint64_t HashOf(std::string_view ns, std::string_view name) {
  uint64_t h = 14695981039346656037ull;
  if (!ns.empty()) h = Feed(Feed(h, ns), "/");
  return Feed(h, name);
}
// Whether `key` is the key of the object `ns`/`name`.
inline bool IsKeyOf(std::string_view key, std::string_view ns, std::string_view name) {
  if (ns.empty()) return key == name;
  return key.size() == ns.size() + 1 + name.size() && key.starts_with(ns) &&
         key[ns.size()] == '/' && key.ends_with(name);
}

struct hash {
  using is_transparent = void;
  // The key's text as a whole, so that it hashes as the object does also
  // when a name holds a "/" (no server's does, but a key is not split).
  size_t operator()(std::string_view key) const noexcept {
    return Feed(14695981039346656037ull, key);
  }
  size_t operator()(const ObjectPtr& obj) const noexcept {
    const auto meta = obj->Meta();
    return HashOf(meta->namespace_, meta->name);
  }
};

struct equal {
  using is_transparent = void;
  bool operator()(const ObjectPtr& a, const ObjectPtr& b) const noexcept {
    const auto ma = a->Meta(), mb = b->Meta();
    return ma->namespace_ == mb->namespace_ && ma->name == mb->name;
  }
  bool operator()(std::string_view key, const ObjectPtr& obj) const noexcept {
    const auto meta = obj->Meta();
    return IsKeyOf(key, meta->namespace_, meta->name);
  }
  bool operator()(const ObjectPtr& obj, std::string_view key) const noexcept {
    return (*this)(key, obj);
  }
};

}  // namespace objectset

using ObjectSet = std::unordered_set<ObjectPtr, objectset::hash, objectset::equal>;

// Puts `obj` (with metadata) in place of the element with its key, or adds
// it; returns the element it replaced (or null). The node is reused.
inline ObjectPtr Upsert(ObjectSet* set, ObjectPtr obj) {
  auto it = set->find(obj);
  if (it == set->end()) {
    set->insert(std::move(obj));
    return nullptr;
  }
  auto node = set->extract(it);
  ObjectPtr old = std::move(node.value());
  node.value() = std::move(obj);
  set->insert(std::move(node));
  return old;
}

}  // namespace corvane::kube
