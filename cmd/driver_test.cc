#include "cmd/driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "tools/sample-driver/sample_driver.h"

namespace corvane::cmd {
namespace {

using namespace std::chrono_literals;

// getDriverName brings its own deadline: a driver that answers in time gives
// its name, one that answers later than `timeout` gives the deadline error
// well before the driver would have answered.
TEST(GetDriverName, AnswersWithinTheTimeout) {
  struct {
    std::chrono::milliseconds nameDelay;
    const char* name;
    const char* error;
  } cases[] = {
      {0ms, "disk.csi.example", ""},
      {3000ms, "", "rpc error: code = DeadlineExceeded desc = context deadline exceeded"},
  };
  char tmpl[] = "/tmp/cmd-driver-test.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nameDelay.count());
    sampledriver::SampleDriverOptions options;
    options.name_delay = c.nameDelay;
    std::unique_ptr<sampledriver::SampleDriver> driver;
    ASSERT_FALSE(sampledriver::SampleDriver::Start(dir + "/csi.sock", options, &driver));
    driver::ClientPtr client;
    driver::Options clientOptions;
    clientOptions.termination_log_path = dir + "/termination-log";
    clientOptions.exit = [](int) {};
    ASSERT_FALSE(driver::New(dir + "/csi.sock", 5s, nullptr, &client, clientOptions));

    std::string name;
    const auto start = std::chrono::steady_clock::now();
    base::Error err = getDriverName(*client, 300ms, &name);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(name, c.name);
    client.reset();
    driver.reset();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::cmd
