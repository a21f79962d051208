#include "pkg/log/vmodule.h"

#include <functional>

#include "pkg/base/utf8.h"
#include "pkg/log/line_format.h"

namespace corvane::log::internal {

bool GlobMatch(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  // Where to resume after the last "*": the pattern after it, and the next
  // name position it would swallow.
  size_t star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_n = n;
      continue;
    }
    if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      // One character: as many bytes as the lead byte announces.
      n += std::min(base::Utf8LeadLength(static_cast<unsigned char>(name[n])), name.size() - n);
      continue;
    }
    if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
      continue;
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    n = ++star_n;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

VModule::VModule(std::vector<VModuleEntry> entries)
    : entries_(std::move(entries)), slots_(new Slot[kSlots]) {}

int32_t VModule::Level(std::string_view path) const {
  std::string_view name = HeaderFileName(path, false);
  for (const VModuleEntry& e : entries_) {
    if (GlobMatch(e.pattern, name)) return e.level;
  }
  return 0;
}

int32_t VModule::CachedLevel(const char* file) const {
  size_t h = std::hash<const void*>()(file);
  h ^= h >> 17;
  for (size_t i = 0; i < kProbes; ++i) {
    Slot& slot = slots_[(h + i) & (kSlots - 1)];
    const char* key = slot.key.load(std::memory_order_acquire);
    if (key == nullptr) {
      if (slot.key.compare_exchange_strong(key, file, std::memory_order_acq_rel)) {
        int32_t level = Level(file);
        slot.level.store(level, std::memory_order_release);
        return level;
      }
      // Another thread claimed the slot first; `key` now holds its file.
    }
    if (key == file) {
      int32_t level = slot.level.load(std::memory_order_acquire);
      return level != kPending ? level : Level(file);
    }
  }
  // The neighbourhood is full: still correct, only not cached.
  return Level(file);
}

}  // namespace corvane::log::internal
