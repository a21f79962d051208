#include "pkg/base/context.h"

#include <map>
#include <utility>

#include "pkg/base/mutex.h"
#include "pkg/base/timer.h"

namespace corvane::base {

struct Context::State {
  // Constant after construction.
  std::shared_ptr<State> parent;
  std::optional<TimePoint> deadline;  // already the earlier of own and parent's
  const Clock* clock = &RealClock();
  // Fires the deadlines of this context and its descendants; made with the
  // first deadline below a context that has none.
  std::shared_ptr<Timer> timer;
  // State below is protected by mu.
  mutable Mutex mu;
  mutable CondVar cv;
  Error err GUARDED_BY(mu);  // set once, on cancellation or at the deadline
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  uint64_t timer_id GUARDED_BY(mu) = 0;  // this context's own deadline on `timer`

  ~State() {
    // The last reference is gone, so no other thread holds mu.
    MutexLock lock(mu);
    if (timer_id != 0) timer->Cancel(timer_id);
  }

  void Cancel(const Error& why) EXCLUDES(mu) {
    std::map<uint64_t, std::function<void()>> run;
    uint64_t scheduled;
    {
      MutexLock lock(mu);
      if (err) return;
      err = why;
      run.swap(callbacks);
      scheduled = std::exchange(timer_id, 0);
    }
    cv.SignalAll();
    if (scheduled != 0) timer->Cancel(scheduled);
    for (auto& [id, fn] : run) fn();
  }

  Error CancelError() const EXCLUDES(mu) {
    MutexLock lock(mu);
    return err;
  }
};

Context Context::Background() {
  static const std::shared_ptr<State>* root = new std::shared_ptr<State>(std::make_shared<State>());
  return Context(*root);
}

std::pair<Context, CancelFunc> Context::child(const Context& parent,
                                              std::shared_ptr<State> state) {
  state->parent = parent.state_;
  // The child is cancelled with its parent; the registration holds only a
  // weak reference so a forgotten child does not live as long as the parent.
  std::weak_ptr<State> weak = state;
  uint64_t id = parent.OnCancel([weak, parent_state = parent.state_] {
    if (auto s = weak.lock()) s->Cancel(parent_state->CancelError());
  });
  std::weak_ptr<State> weak_parent = parent.state_;
  CancelFunc cancel = [weak, weak_parent, id] {
    if (auto s = weak.lock()) s->Cancel(Error::Canceled());
    if (auto p = weak_parent.lock()) Context(p).RemoveCallback(id);
  };
  return {Context(std::move(state)), cancel};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, TimePoint deadline) {
  auto state = std::make_shared<State>();
  state->clock = parent.state_->clock;
  state->timer = parent.state_->timer;
  auto pd = parent.Deadline();
  // A parent's deadline that comes first is the child's, and its firing
  // reaches the child through the parent.
  const bool own = !pd || deadline < *pd;
  state->deadline = own ? deadline : *pd;
  if (own && !state->timer) state->timer = std::make_shared<Timer>(*state->clock);
  auto result = child(parent, state);
  if (own) {
    std::weak_ptr<State> weak = state;
    uint64_t id = state->timer->Schedule(deadline, [weak] {
      if (auto s = weak.lock()) s->Cancel(Error::DeadlineExceeded());
    });
    // Recorded only while the deadline can still matter: a context already
    // done has nothing to cancel on the timer.
    MutexLock lock(state->mu);
    if (!state->err) state->timer_id = id;
  }
  return result;
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  state->clock = parent.state_->clock;
  state->timer = parent.state_->timer;
  state->deadline = parent.Deadline();
  return child(parent, std::move(state));
}

std::pair<Context, CancelFunc> Context::WithClock(const Context& parent, const Clock& clock) {
  auto state = std::make_shared<State>();
  state->clock = &clock;
  // A deadline of the parent is a time of another clock: it still ends the
  // child, through the parent, but is not the child's to report.
  return child(parent, std::move(state));
}

std::pair<Context, CancelFunc> Context::WithTimer(const Context& parent,
                                                  std::shared_ptr<Timer> timer) {
  auto state = std::make_shared<State>();
  state->clock = &timer->clock();
  // A parent's deadline on the same clock stays the child's to report.
  if (state->clock == parent.state_->clock) state->deadline = parent.Deadline();
  state->timer = std::move(timer);
  return child(parent, std::move(state));
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent,
                                                    std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, parent.state_->clock->Now() + timeout);
}

std::optional<Context::TimePoint> Context::Deadline() const { return state_->deadline; }

const Clock& Context::clock() const { return *state_->clock; }

Error Context::Err() const {
  if (Error e = state_->CancelError()) return e;
  // The timer runs the callbacks a moment after the deadline; the deadline
  // is reported from its moment on.
  if (state_->deadline && state_->clock->Now() >= *state_->deadline) {
    return Error::DeadlineExceeded();
  }
  return Error();
}

bool Context::WaitUntil(TimePoint until) const {
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  {
    MutexLock lock(state_->mu);
    while (!state_->err && state_->clock->Now() < until) {
      state_->cv.WaitUntil(state_->mu, *state_->clock, until);
    }
  }
  return Done();
}

void Context::Wait() const {
  MutexLock lock(state_->mu);
  while (!state_->err) state_->cv.Wait(state_->mu);
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  MutexLock lock(state_->mu);
  if (state_->err) {
    lock.Unlock();
    fn();
    return 0;
  }
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveCallback(uint64_t id) const {
  MutexLock lock(state_->mu);
  state_->callbacks.erase(id);
}

}  // namespace corvane::base
