// SimulatorTest: a test suite's fixture that starts one API server simulator
// for the whole suite (with bookmarks every 200 ms), clears its faults before
// each case and gives every case the simulator's client configuration. The
// test links apiserver_sim_process and kubeapi.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "pkg/kubeapi/rest_client.h"
#include "tools/apiserver-sim/sim_process.h"

namespace corvane::fakes {

class SimulatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::Error err = sim::SimProcess::Start({.args = {"--bookmark-interval-ms=200"}}, &sim_);
    ASSERT_FALSE(err) << err.message();
  }
  static void TearDownTestSuite() { sim_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(sim_);
    sim_->ClearFaults();
    ASSERT_FALSE(kube::BuildConfig(sim_->kubeconfig_path(), "", &config_));
  }
  kube::ClientPtr NewSimClient(kube::ClientOptions o = {}) {
    kube::ClientPtr c;
    base::Error err = kube::NewClient(config_, o, &c);
    EXPECT_FALSE(err) << err.message();
    return c;
  }
  // A name no other case or run of this process uses.
  std::string Unique(const std::string& base) {
    static std::atomic<int> n{0};
    return base + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  }

  static inline std::unique_ptr<sim::SimProcess> sim_;
  kube::RestConfig config_;
};

}  // namespace corvane::fakes
