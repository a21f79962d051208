// FakeStore is a kube::Store held in a map, filled by the test, that can be
// told to fail its reads or writes. All methods are thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/kubecache/informer.h"
#include "pkg/util/keys.h"

namespace corvane::fakes {

// Keeps one map from key to object pointer behind one mutex. The test fills it with Put and
// Remove, and the code under test reads and updates it through the kube::Store overrides. Readers
// get the stored pointers, not copies of the objects.
class FakeStore : public kube::Store {
 public:
  base::Error GetByKey(std::string_view key, kube::ObjectPtr* out, bool* exists) const override {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns before *exists and *out are written, so after a failed read the caller's variables
    // hold what they held before.
    if (getError) return getError;
    auto it = objects_.find(std::string(key));
    *exists = it != objects_.end();
    *out = *exists ? it->second : nullptr;
    return {};
  }
  // Has no way to report an error, so getError does not affect it. Objects come in key order, as
  // the map is sorted.
  std::vector<kube::ObjectPtr> List() const override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<kube::ObjectPtr> all;
    for (const auto& [k, v] : objects_) all.push_back(v);
    return all;
  }
  base::Error Update(kube::ObjectPtr obj) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (updateError) return updateError;
    objects_[util::KeyOf(*obj->Meta())] = obj;
    return {};
  }
  void Put(const std::string& key, kube::ObjectPtr obj) {
    std::lock_guard<std::mutex> lock(mu_);
    objects_[key] = std::move(obj);
  }
  // Takes no lock here: the other Put locks mu_, which is not recursive.
  void Put(kube::ObjectPtr obj) { Put(util::KeyOf(*obj->Meta()), obj); }
  void Remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    objects_.erase(key);
  }
  kube::ObjectPtr Get(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(key);
    return it == objects_.end() ? nullptr : it->second;
  }

  base::Error getError;
  base::Error updateError;

 private:
  mutable std::mutex mu_;
  std::map<std::string, kube::ObjectPtr> objects_;
};

}  // namespace corvane::fakes
