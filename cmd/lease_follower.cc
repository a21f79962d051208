/*
 * Turns the updates of one Lease into starting and stopping a controller. The watch calls the
 * handler made by leaseFilter, which blocks in LeaseChannel::Send until the loop in leaseHandler
 * takes the Lease with Receive, so updates are handled one at a time and a slow loop holds up the
 * watch. The loop keeps a cancel function, whose presence means a controller was started and not
 * yet told to stop, and a deadline that moves with each Lease received.
 */
#include "cmd/lease_follower.h"

#include <thread>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/base/format.h"
#include "pkg/base/memory.h"
#include "pkg/base/thread_name.h"
#include "pkg/base/utf8.h"
#include "pkg/log/log.h"

namespace corvane::cmd {
namespace {

bool allowedInLeaseName(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// An empty driver name leaves the prefix's own trailing dash, giving "external-resizer-X"; "a.b/"
// gives "external-resizer-a-b-X".
std::string leaseNameFor(std::string_view driverName) {
  std::string out = "external-resizer-";
  size_t i = 0;
  while (i < driverName.size()) {
    const auto c = static_cast<unsigned char>(driverName[i]);
    if (allowedInLeaseName(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '-';
    const size_t n = base::Utf8SequenceLength(driverName.substr(i));
    // A length of 0 still advances by one byte; otherwise the loop would never end.
    i += n == 0 ? 1 : n;
  }
  if (out.back() == '-') out += 'X';
  return out;
}

void LeaseChannel::Send(kube::LeasePtr lease) {
  // Held until the Lease is taken, so a second sender cannot overwrite slot_ and the next rise of
  // taken_ belongs to this send. There is no timeout: without a receiver the call never returns.
  base::MutexLock one_sender(send_mu_);
  base::MutexLock lock(mu_);
  slot_ = std::move(lease);
  const uint64_t mine = taken_ + 1;
  cv_.SignalAll();
  while (taken_ < mine) cv_.Wait(mu_);
}

std::optional<kube::LeasePtr> LeaseChannel::Receive(base::Clock::TimePoint until) {
  base::MutexLock lock(mu_);
  // The slot is checked before the clock, so a waiting Lease is returned even when `until` has
  // already passed.
  while (!slot_) {
    if (clock_.Now() >= until) return std::nullopt;
    cv_.WaitUntil(mu_, clock_, until);
  }
  auto lease = std::move(*slot_);
  // Moving the pointer out leaves the optional engaged; without the reset the next Receive would
  // return a moved-from Lease.
  slot_.reset();
  ++taken_;
  // Sender and receiver wait on the same condition variable, each rechecking its own condition.
  cv_.SignalAll();
  return lease;
}

kube::EventHandlers leaseFilter(std::string leaseName, LeaseChannel& channel) {
  kube::EventHandlers handlers;
  // The handler keeps a reference to the channel, which must outlive it.
  handlers.onUpdate = [leaseName = std::move(leaseName), &channel](const kube::ObjectPtr&,
                                                                   const kube::ObjectPtr& obj) {
    auto lease = std::dynamic_pointer_cast<const kube::Lease>(obj);
    if (!lease) {
      const base::Error none;
      CLOG_ERRORS(none, "Failed to process object, expected it to be a Lease",
                  {"obj", log::Value::Json(obj ? obj->ToJson() : "null")});
      return;
    }
    if (lease->Name() == leaseName) channel.Send(std::move(lease));
  };
  return handlers;
}

// The follower loop, not a handler of the watch (that is leaseFilter); `mc`
// is the controller factory.
void leaseHandler(const std::string& leaseIdentity, const ControllerFactory& mc,
                  LeaseChannel& leaseChannel, const FollowerConfig& config) {
  base::Clock& clock = config.clock ? *config.clock : base::RealClock();
  CLOG_INFOS("leaseHandler: Looking for external-resizer lease holder");

  base::CancelFunc cancel;  // set while a controller runs
  auto deadline = clock.Now() + config.resyncPeriod;
  for (;;) {
    auto lease = leaseChannel.Receive(deadline);
    if (!lease) {
      if (cancel) cancel();
      if (config.onTimeout) {
        CLOG_ERROR("leaseHandler: No external-resizer lease update received within timeout period. Timeout: %v",
                   config.resyncPeriod);
        config.onTimeout();
        return;
      }
      CLOG_FATAL("leaseHandler: No external-resizer lease update received within timeout period. Timeout: %v",
                 config.resyncPeriod);
    }

    // A Lease without a holder reads as "", which differs from any non-empty identity and so stops
    // a running controller.
    const std::string currentLeader((*lease)->HolderIdentity().value_or(""));
    CLOG_V_INFOS(6, "leaseHandler: Lease updated", {"currentLeader", currentLeader},
                 {"leaseIdentity", leaseIdentity});
    if (currentLeader == leaseIdentity && !cancel) {
      auto [ctx, cancelFn] = base::Context::WithCancel(base::Context::Background());
      CLOG_INFOS("leaseHandler: Starting ModifyController", {"leaseIdentity", leaseIdentity},
                 {"currentLeader", currentLeader});
      // Last resort: a controller that cannot be started is tried again
      // with the next update of the Lease.
      try {
        auto controller = mc();
        // The controller's thread owns it; a stopped controller winds down on
        // its own while a newer one may already run.
        std::thread([controller = std::move(controller), ctx = ctx,
                     workers = config.workers]() mutable {
          base::SetThreadName("controller");
          try {
            controller->Run(workers, ctx);
          } catch (const std::exception& e) {
            CLOG_ERROR("leaseHandler: ModifyController failed: %s", e.what());
          }
          // Its caches and queue go now; their memory goes back to the
          // system rather than waiting in the heap for the next controller.
          controller.reset();
          base::ReturnFreeMemory();
        }).detach();
        // Set only once the thread exists: if the factory or the thread's creation throws,
        // `cancel` stays empty and the next update can try again.
        cancel = cancelFn;
      } catch (const std::exception& e) {
        CLOG_ERROR("leaseHandler: Cannot start ModifyController: %s", e.what());
        cancelFn();
      }
    } else if (currentLeader != leaseIdentity && cancel) {
      CLOG_INFOS("leaseHandler: Stopping ModifyController", {"leaseIdentity", leaseIdentity},
                 {"currentLeader", currentLeader});
      cancel();
      // Clearing it lets a later update that names this host start a fresh controller.
      cancel = nullptr;
    }
    // Counted from the end of the handling, so time spent building a controller does not use up
    // the next period.
    deadline = clock.Now() + config.resyncPeriod;
  }
}

}  // namespace corvane::cmd
