// Context carries a deadline and a cancellation signal across API
// boundaries, like Go's context.Context: a cancelled parent cancels its
// children, and a child's deadline is never later than its parent's.
// A Context is a cheap shared handle; all methods are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/base/error.h"

namespace corvane::base {

class Context;
// Cancels the context it was made with; calling it again does nothing.
using CancelFunc = std::function<void()>;

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The empty root context: never cancelled, no deadline.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                    std::chrono::nanoseconds timeout);

  // The deadline, if this context or an ancestor has one.
  std::optional<TimePoint> Deadline() const;
  // No error while the context lives; Error::Canceled() once cancelled and
  // Error::DeadlineExceeded() once the deadline has passed.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // Blocks until the context is done or `until` has come; true when done.
  bool WaitUntil(TimePoint until) const;
  // Blocks until the context is done.
  void Wait() const;

  // Runs `fn` once when the context is cancelled (not when its deadline
  // passes: whoever waits on the deadline sees it through Err()). Runs it at
  // once when already cancelled. Returns an id for RemoveCallback.
  uint64_t OnCancel(std::function<void()> fn) const;
  // Drops a callback that has not been started. It does not wait for one
  // that Cancel is about to run or is running on another thread, and Err()
  // reports the cancellation before the callbacks run: what a callback
  // touches must not live on the stack of the one who registered it (share
  // it by shared_ptr).
  void RemoveCallback(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvane::base
