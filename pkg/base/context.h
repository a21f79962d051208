// Context carries a deadline and a cancellation signal across API
// boundaries, like Go's context.Context: a cancelled parent cancels its
// children, and a child's deadline is never later than its parent's. A
// context whose deadline passes is done and runs its cancel callbacks, as
// one cancelled is. Time is read from the context's clock (the real one
// unless WithClock gave another), and deadlines are fired by a Timer on that
// clock, shared by a context and its descendants and stopped once the last
// of them is gone. A Context is a cheap shared handle; all methods are
// thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace corvane::base {

class Context;
class Timer;
// Cancels the context it was made with; calling it again does nothing.
using CancelFunc = std::function<void()>;

class Context {
 public:
  using TimePoint = Clock::TimePoint;

  // The empty root context: never cancelled, no deadline, the real clock.
  static Context Background();
  // A child that reads time from `clock`, and so do its descendants: their
  // deadlines are times of `clock` and pass when it reaches them. `clock`
  // must outlive the child and its descendants.
  static std::pair<Context, CancelFunc> WithClock(const Context& parent, const Clock& clock);
  // A child whose deadlines, and those of its descendants, `timer` fires; they
  // read time from the timer's clock. Without one, a deadline below a context
  // that has none starts a timer (a thread) of its own: an owner that sets a
  // deadline on every call keeps one timer for all of them instead.
  static std::pair<Context, CancelFunc> WithTimer(const Context& parent,
                                                  std::shared_ptr<Timer> timer);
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
  // The clock this context reads time from.
  const Clock& clock() const;
  // Blocks until the context is done or its clock reaches `until`; true
  // when done.
  bool WaitUntil(TimePoint until) const;
  // Blocks until the context is done.
  void Wait() const;

  // Runs `fn` once when the context is cancelled or its deadline passes (on
  // the thread that cancels, or the timer's). Runs it at once when already
  // done. Returns an id for RemoveCallback.
  uint64_t OnCancel(std::function<void()> fn) const;
  // Drops a callback that has not been started. It does not wait for one
  // that Cancel is about to run or is running on another thread, and Err()
  // reports the cancellation (or the passed deadline) before the callbacks
  // run: what a callback
  // touches must not live on the stack of the one who registered it (share
  // it by shared_ptr).
  void RemoveCallback(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Makes `state` a child of `parent`, cancelled with it.
  static std::pair<Context, CancelFunc> child(const Context& parent, std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace corvane::base
