// ScopeExit runs a function when the scope that holds it is left, however it
// is left (a return, an exception): the one way to pair a step with its
// undoing. Neither copied nor moved, so the function runs exactly once.
//
//   base::ScopeExit release([&] { queue.Done(key); });
#pragma once

#include <utility>

namespace corvane::base {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace corvane::base
