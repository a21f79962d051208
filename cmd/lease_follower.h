// The leadership follower: corvane takes no part in leader election. It
// follows the external-resizer's Lease for the same driver and runs a
// controller only while that Lease names this pod's host as its holder; a
// Lease that falls silent for a whole resync period ends the process.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/controller_factory.h"
#include "pkg/base/clock.h"
#include "pkg/base/mutex.h"
#include "pkg/kubecache/informer.h"
#include "pkg/kubeobjects/objects.h"

namespace corvane::cmd {

// The name of the external-resizer's Lease for `driverName`:
// "external-resizer-" and the driver name with every character other than
// an ASCII letter, digit or "-" replaced by "-" (a multi-byte character, and
// each byte that is not valid UTF-8, counts as one), and "X" appended when
// the result ends in "-".
std::string leaseNameFor(std::string_view driverName);

// An unbuffered hand-off of Leases from the lease filter to the follower: a
// send returns only once the follower has taken the Lease.
class LeaseChannel {
 public:
  explicit LeaseChannel(base::Clock& clock) : clock_(clock) {}

  void Send(kube::LeasePtr lease) EXCLUDES(send_mu_, mu_);
  // Waits for a Lease until the clock reaches `until`; nothing when the time
  // came first.
  std::optional<kube::LeasePtr> Receive(base::Clock::TimePoint until) EXCLUDES(mu_);

 private:
  base::Clock& clock_;
  base::Mutex send_mu_;  // one sender at a time; taken before mu_
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<kube::LeasePtr> slot_ GUARDED_BY(mu_);
  uint64_t taken_ GUARDED_BY(mu_) = 0;
};

// The update handler of the lease watch: passes the new state of the Lease
// named `leaseName` on to `channel`, drops every other Lease.
kube::EventHandlers leaseFilter(std::string leaseName, LeaseChannel& channel);

struct FollowerConfig {
  std::chrono::nanoseconds resyncPeriod;
  int workers = 0;
  base::Clock* clock = nullptr;  // null: the real clock
  // Called after the lease timeout line would be due, instead of ending the
  // process; tests set it, production leaves it empty (fatal line, exit 255).
  std::function<void()> onTimeout;
};

// The follower loop (named for the Lease it follows; the handler of the
// lease watch is leaseFilter above): takes each Lease from `leaseChannel`,
// calls the controller factory `mc` and runs the new controller on a thread
// of its own when the Lease names `leaseIdentity`, cancels that controller
// when it names another holder. Runs for the life of the process; returns
// only when a test's onTimeout lets it.
void leaseHandler(const std::string& leaseIdentity, const ControllerFactory& mc,
                  LeaseChannel& leaseChannel, const FollowerConfig& config);

}  // namespace corvane::cmd
