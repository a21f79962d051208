// Per-source-file verbosity (--vmodule). A VModule is immutable after
// construction apart from its cache, which remembers the level found for
// each __FILE__ pointer so that repeated checks from one call site cost a
// hash and two atomic loads. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/log/options.h"

namespace corvane::log::internal {

// True when `name` matches `pattern`, where "*" stands for any run of
// characters and "?" for one character (one UTF-8 sequence); every other
// character stands for itself.
bool GlobMatch(std::string_view pattern, std::string_view name);

class VModule {
 public:
  explicit VModule(std::vector<VModuleEntry> entries);
  VModule(const VModule&) = delete;
  VModule& operator=(const VModule&) = delete;

  // The level of the first entry whose pattern matches the base name of
  // `path` without its extension; 0 when none does.
  int32_t Level(std::string_view path) const;
  // Level(file), cached by the pointer `file` (a __FILE__ literal).
  int32_t CachedLevel(const char* file) const;

 private:
  static constexpr int32_t kPending = INT32_MIN;
  static constexpr size_t kSlots = 4096;  // a power of two
  static constexpr size_t kProbes = 16;
  struct Slot {
    std::atomic<const char*> key{nullptr};
    std::atomic<int32_t> level{kPending};
  };

  // Constant after construction.
  const std::vector<VModuleEntry> entries_;
  // Filled lazily, lock-free: a slot's key is claimed once and its level
  // published after it.
  const std::unique_ptr<Slot[]> slots_;
};

}  // namespace corvane::log::internal
