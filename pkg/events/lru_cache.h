// A map of bounded size that forgets the least recently used key first. Not
// thread-safe; its owner locks.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace corvane::events {

template <typename V>
class LRUCache {
 public:
  explicit LRUCache(size_t maxEntries) : maxEntries_(maxEntries) {}

  // The value under `key` (now the most recently used), or null.
  V* Get(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->second;
  }

  void Add(const std::string& key, V value) {
    if (V* v = Get(key)) {
      *v = std::move(value);
      return;
    }
    entries_.emplace_front(key, std::move(value));
    index_[key] = entries_.begin();
    if (entries_.size() > maxEntries_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
  }

  size_t Len() const { return entries_.size(); }

 private:
  const size_t maxEntries_;
  std::list<std::pair<std::string, V>> entries_;  // most recently used first
  std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index_;
};

}  // namespace corvane::events
