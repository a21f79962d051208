#include "pkg/base/context.h"

#include <map>
#include <vector>

#include "pkg/base/mutex.h"

namespace corvane::base {

struct Context::State {
  // Constant after construction.
  std::shared_ptr<State> parent;
  std::optional<TimePoint> deadline;  // already the earlier of own and parent's
  // State below is protected by mu.
  mutable Mutex mu;
  mutable CondVar cv;
  Error err GUARDED_BY(mu);  // set once, on cancellation
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;

  void Cancel(const Error& why) EXCLUDES(mu) {
    std::map<uint64_t, std::function<void()>> run;
    {
      MutexLock lock(mu);
      if (err) return;
      err = why;
      run.swap(callbacks);
    }
    cv.SignalAll();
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

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, TimePoint deadline) {
  auto state = std::make_shared<State>();
  state->parent = parent.state_;
  state->deadline = deadline;
  if (auto pd = parent.Deadline(); pd && *pd < deadline) state->deadline = pd;
  Context child(state);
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
  return {child, cancel};
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithDeadline(parent, TimePoint::max());
  if (!parent.Deadline()) ctx.state_->deadline.reset();
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent,
                                                    std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

std::optional<Context::TimePoint> Context::Deadline() const { return state_->deadline; }

Error Context::Err() const {
  if (Error e = state_->CancelError()) return e;
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
    return Error::DeadlineExceeded();
  }
  return Error();
}

bool Context::WaitUntil(TimePoint until) const {
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  {
    MutexLock lock(state_->mu);
    while (!state_->err) {
      if (!state_->cv.WaitUntil(state_->mu, until)) break;
    }
  }
  return Done();
}

void Context::Wait() const {
  if (state_->deadline) {
    WaitUntil(*state_->deadline);
    return;
  }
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
