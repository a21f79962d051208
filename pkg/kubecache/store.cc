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
  auto it = items_.find(key);
  *exists = it != items_.end();
  *out = *exists ? *it : nullptr;
  return {};
}

std::vector<ObjectPtr> ObjectStore::List() const {
  base::ReaderMutexLock lock(mu_);
  std::vector<ObjectPtr> out;
  out.reserve(items_.size());
  for (const ObjectPtr& v : items_) out.push_back(v);
  return out;
}

base::Error ObjectStore::Update(ObjectPtr obj) {
  if (!obj || !obj->Meta()) return base::Error::New("store update: object has no metadata");
  // A write's answer can arrive after the watch has already delivered a
  // later change of the same object; storing it then would take the cache
  // back in time until the next event.
  base::WriterMutexLock lock(mu_);
  auto it = items_.find(obj);
  if (it != items_.end() && Older(obj->Meta()->resourceVersion, (*it)->Meta()->resourceVersion))
    return {};
  Upsert(&items_, std::move(obj));
  return {};
}

bool ObjectStore::HoldsNewerThan(const std::string& key, const MetaView& meta) const {
  base::ReaderMutexLock lock(mu_);
  auto it = items_.find(std::string_view(key));
  if (it == items_.end()) return false;
  return Older(meta.resourceVersion, (*it)->Meta()->resourceVersion);
}

ObjectPtr ObjectStore::Put(ObjectPtr obj) {
  base::WriterMutexLock lock(mu_);
  return Upsert(&items_, std::move(obj));
}

ObjectPtr ObjectStore::Remove(const std::string& key) {
  base::WriterMutexLock lock(mu_);
  auto it = items_.find(std::string_view(key));
  if (it == items_.end()) return nullptr;
  ObjectPtr old = *it;
  items_.erase(it);
  return old;
}

ObjectSet ObjectStore::Snapshot() const {
  base::ReaderMutexLock lock(mu_);
  return items_;
}

void ObjectStore::Replace(ObjectSet items) {
  base::WriterMutexLock lock(mu_);
  items_ = std::move(items);
}

}  // namespace corvane::kube
