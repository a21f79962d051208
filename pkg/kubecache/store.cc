#include "pkg/kubecache/store.h"

#include "pkg/util/keys.h"

namespace corvane::kube {
namespace {

bool ParseVersion(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  *out = v;
  return true;
}

// True when both versions are numbers and `incoming` is the lower.
bool Older(std::string_view incoming, std::string_view stored) {
  uint64_t s = 0, i = 0;
  return ParseVersion(stored, &s) && ParseVersion(incoming, &i) && i < s;
}

}  // namespace

base::Error ObjectStore::GetByKey(std::string_view key, ObjectPtr* out, bool* exists) const {
  base::ReaderMutexLock lock(mu_);
  auto it = items_.find(std::string(key));
  *exists = it != items_.end();
  *out = *exists ? it->second : nullptr;
  return {};
}

std::vector<ObjectPtr> ObjectStore::List() const {
  base::ReaderMutexLock lock(mu_);
  std::vector<ObjectPtr> out;
  out.reserve(items_.size());
  for (const auto& [k, v] : items_) out.push_back(v);
  return out;
}

base::Error ObjectStore::Update(ObjectPtr obj) {
  if (!obj || !obj->Meta()) return base::Error::New("store update: object has no metadata");
  // A write's answer can arrive after the watch has already delivered a
  // later change of the same object; storing it then would take the cache
  // back in time until the next event.
  base::WriterMutexLock lock(mu_);
  ObjectPtr& slot = items_[util::KeyOf(*obj->Meta())];
  if (slot && slot->Meta() && Older(obj->Meta()->resourceVersion, slot->Meta()->resourceVersion))
    return {};
  slot = std::move(obj);
  return {};
}

bool ObjectStore::HoldsNewerThan(const std::string& key, const ObjectMeta& meta) const {
  base::ReaderMutexLock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end() || !it->second->Meta()) return false;
  return Older(meta.resourceVersion, it->second->Meta()->resourceVersion);
}

ObjectPtr ObjectStore::Put(const std::string& key, ObjectPtr obj) {
  base::WriterMutexLock lock(mu_);
  auto& slot = items_[key];
  ObjectPtr old = std::move(slot);
  slot = std::move(obj);
  return old;
}

ObjectPtr ObjectStore::Remove(const std::string& key) {
  base::WriterMutexLock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  ObjectPtr old = std::move(it->second);
  items_.erase(it);
  return old;
}

std::unordered_map<std::string, ObjectPtr> ObjectStore::Snapshot() const {
  base::ReaderMutexLock lock(mu_);
  return items_;
}

void ObjectStore::Replace(std::unordered_map<std::string, ObjectPtr> items) {
  base::WriterMutexLock lock(mu_);
  items_ = std::move(items);
}

}  // namespace corvane::kube
