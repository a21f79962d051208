#include "cmd/lease_follower.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_modify_controller.h"
#include "tests/fakes/wait.h"

namespace corvane::cmd {
namespace {

using namespace std::chrono_literals;

// The table is shared with the resizer stand-in (tools/resizer-stand-in),
// which names the Lease the way the external-resizer does: the two must agree.
TEST(LeaseName, SanitisesTheDriverName) {
  // Each \xNN of a field is the byte NN.
  const auto unescape = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
        out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::ifstream in(std::string(std::getenv("CORVANE_SOURCE_DIR")) + "/cmd/testdata/lease-names.txt");
  ASSERT_TRUE(in) << "cannot read cmd/testdata/lease-names.txt";
  int cases = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string driver = unescape(line.substr(0, tab));
    const std::string want = unescape(line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1));
    EXPECT_EQ(leaseNameFor(driver), want) << line;
    ++cases;
  }
  EXPECT_GT(cases, 0);
}

kube::LeasePtr makeLease(const std::string& name, std::optional<std::string> holder) {
  auto lease = std::make_shared<kube::Lease>();
  lease->SetName(name);
  lease->SetNamespace("csi");
  lease->SetHolderIdentity(std::move(holder));
  return lease;
}

// Runs the follower on a thread of its own; its resync period passes only
// when the test moves the clock.
class Follower {
 public:
  explicit Follower(std::chrono::nanoseconds resync) : resync_(resync), channel_(clock_) {
    FollowerConfig config{resync, 3, &clock_, [this] { timedOut_ = true; }};
    auto controllers = controllers_;
    thread_ = std::thread([this, config, controllers] {
      leaseHandler(
          "host-a",
          [controllers]() -> controller::ModifyControllerPtr {
            return std::make_unique<fakes::FakeModifyController>(
                controllers, [](int workers) { EXPECT_EQ(workers, 3); });
          },
          channel_, config);
      done_ = true;
    });
  }
  ~Follower() { thread_.join(); }

  void send(std::optional<std::string> holder) { channel_.Send(makeLease("l", std::move(holder))); }
  // Waits until the number of running controllers is `n`.
  bool waitRunning(int n) {
    return fakes::Eventually([&] { return controllers_->running == n; });
  }
  // Lets the lease fall silent: moves the clock a resync period at a time
  // (the follower may re-arm its timer just after a step) until it is done.
  bool waitDone() {
    return fakes::Eventually([&] {
      if (done_) return true;
      clock_.Step(resync_);
      return done_.load();
    });
  }

  const std::chrono::nanoseconds resync_;
  fakes::FakeClock clock_;
  std::shared_ptr<fakes::ControllerCounts> controllers_ =
      std::make_shared<fakes::ControllerCounts>();
  std::atomic<bool> timedOut_{false};
  std::atomic<bool> done_{false};
  LeaseChannel channel_;
  std::thread thread_;
};

TEST(LeaseHandler, StartsOneControllerWhileThisHostHoldsTheLease) {
  Follower f(300ms);
  f.send("host-a");
  f.send("host-a");
  f.send("host-a");
  ASSERT_TRUE(f.waitRunning(1));
  EXPECT_EQ(f.controllers_->built, 1);

  f.send("host-b");
  ASSERT_TRUE(f.waitRunning(0));
  f.send("host-b");
  f.send(std::nullopt);
  f.send("HOST-A");  // letter case matters: another holder
  EXPECT_EQ(f.controllers_->built, 1);

  f.send("host-a");  // back to this host: a fresh controller
  ASSERT_TRUE(f.waitRunning(1));
  EXPECT_EQ(f.controllers_->built, 2);

  f.send(std::nullopt);  // an absent holder is another holder
  ASSERT_TRUE(f.waitRunning(0));
  EXPECT_EQ(f.controllers_->maxRunning, 1);

  ASSERT_TRUE(f.waitDone());  // the lease falls silent
  EXPECT_TRUE(f.timedOut_);
}

TEST(LeaseHandler, HolderFlippingQuicklyNeverLeavesTwoControllersRunningForLong) {
  Follower f(300ms);
  for (int i = 0; i < 50; ++i) f.send(i % 2 == 0 ? "host-a" : "host-b");
  f.send("host-b");
  EXPECT_TRUE(f.waitRunning(0));
  EXPECT_EQ(f.controllers_->built, 25);
  ASSERT_TRUE(f.waitDone());
}

TEST(LeaseHandler, TimeoutCancelsTheRunningController) {
  Follower f(150ms);
  f.send("host-a");
  ASSERT_TRUE(f.waitRunning(1));
  ASSERT_TRUE(f.waitDone());
  EXPECT_TRUE(f.timedOut_);
  EXPECT_TRUE(f.waitRunning(0));
}

TEST(LeaseHandler, EveryUpdateReArmsTheTimer) {
  Follower f(200ms);
  // Updates every 50 ms for 600 ms keep the follower alive well past one period.
  for (int i = 0; i < 12; ++i) {
    f.send("host-b");
    f.clock_.Step(50ms);
  }
  EXPECT_FALSE(f.timedOut_);
  ASSERT_TRUE(f.waitDone());
  EXPECT_EQ(f.controllers_->built, 0);
}

TEST(LeaseHandler, ZeroResyncPeriodTimesOutAtOnce) {
  Follower f(0ns);
  ASSERT_TRUE(f.waitDone());
  EXPECT_TRUE(f.timedOut_);
  EXPECT_EQ(f.controllers_->built, 0);
}

TEST(LeaseFilter, PassesOnlyTheNamedLeaseAndWaitsForTheFollower) {
  LeaseChannel channel(base::RealClock());
  auto handlers = leaseFilter("external-resizer-x", channel);
  ASSERT_TRUE(handlers.onUpdate);
  EXPECT_FALSE(handlers.onAdd);
  EXPECT_FALSE(handlers.onDelete);

  // Other names and other kinds return at once without a hand-off.
  handlers.onUpdate(nullptr, makeLease("external-resizer-y", "h"));
  auto marker = std::make_shared<kube::DeletedFinalStateUnknown>("csi/l", nullptr);
  handlers.onUpdate(nullptr, marker);
  EXPECT_FALSE(channel.Receive(base::RealClock().Now()));

  auto sent = std::async(std::launch::async, [&] {
    handlers.onUpdate(nullptr, makeLease("external-resizer-x", "h"));
  });
  EXPECT_EQ(sent.wait_for(100ms), std::future_status::timeout) << "the send must wait for the follower";
  auto got = channel.Receive(base::RealClock().Now() + 1s);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->Name(), "external-resizer-x");
  EXPECT_EQ(sent.wait_for(1s), std::future_status::ready);
}

}  // namespace
}  // namespace corvane::cmd
