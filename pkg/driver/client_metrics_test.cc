// The driver client feeding the real call metrics: what a scrape shows after
// the start-up calls and two modifications against the sample driver.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "pkg/base/format.h"
#include "pkg/driver/csi_client.h"
#include "pkg/metrics/call_metrics.h"
#include "pkg/metrics/exposition.h"
#include "tools/sample-driver/sample_driver.h"

namespace corvane::driver {
namespace {

using namespace std::chrono_literals;

// The closing brace is left off so that callers can either end the label set with "} 1" or first
// add the le label of a bucket.
std::string Series(const char* driver, const char* method, const char* status, const char* suffix) {
  // The text format writes labels in name order.
  return base::Sprintf(
      R"(csi_sidecar_operations_seconds%s{driver_name="%s",grpc_status_code="%s",method_name="%s")",
      suffix, driver, status, method);
}

TEST(ClientMetricsTest, CallsShowInTheScrape) {
  // mkdtemp replaces the X's in place, so the array must be writable; a new directory per run
  // keeps runs from sharing a socket.
  char tmpl[] = "/tmp/client-metrics-test.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string sock = dir + "/csi.sock";
  sampledriver::SampleDriverOptions o;
  o.name = "disk.csi.example";
  // Long enough to fall between the 0.25 s and 0.5 s buckets, and to outlast the 100 ms deadline
  // of the second modification.
  o.modify_delay = 300ms;
  std::unique_ptr<sampledriver::SampleDriver> driver;
  ASSERT_FALSE(sampledriver::SampleDriver::Start(sock, o, &driver));

  auto calls = metrics::NewCallMetrics("");
  ClientPtr c;
  ASSERT_FALSE(New(sock, 5s, calls.get(), &c));
  std::string name;
  ASSERT_FALSE(
      c->GetDriverName(base::Context::WithTimeout(base::Context::Background(), 5s).first, &name));
  // Calls recorded before this line stay under "unknown-driver"; the modifications after it carry
  // the real name.
  calls->UseDriverName(name);
  ASSERT_FALSE(c->Modify(base::Context::WithTimeout(base::Context::Background(), 5s).first, "vol-1",
                         {{"iops", "4000"}}, {}));
  base::Error err = c->Modify(base::Context::WithTimeout(base::Context::Background(), 100ms).first,
                              "vol-1", {{"iops", "4000"}}, {});
  // Code 4 is gRPC's DEADLINE_EXCEEDED: the client gives up after 0.1 s while the driver would
  // take 0.3 s.
  ASSERT_TRUE(err.Is(base::kGrpcDomain, 4)) << err.message();

  std::string text = metrics::Encode(calls->Gather().families, metrics::Format::kText);
  const char* modify = "/modify.v1.Modify/ModifyVolumeProperties";
  // Buckets are cumulative. The timed-out call lasts slightly more than 0.1 s, so it is missing
  // from the 0.1 bucket and counted in the 0.25 one.
  for (const std::string& line : {
           Series("unknown-driver", "/csi.v1.Identity/Probe", "OK", "_count") + "} 1",
           Series("unknown-driver", "/csi.v1.Identity/GetPluginInfo", "OK", "_count") + "} 1",
           // The 0.3 s call lands in the 0.5 s bucket, not in the 0.25 s one.
           Series("disk.csi.example", modify, "OK", "_bucket") + R"(,le="0.25"} 0)",
           Series("disk.csi.example", modify, "OK", "_bucket") + R"(,le="0.5"} 1)",
           Series("disk.csi.example", modify, "DeadlineExceeded", "_bucket") + R"(,le="0.1"} 0)",
           Series("disk.csi.example", modify, "DeadlineExceeded", "_bucket") + R"(,le="0.25"} 1)",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // The client goes before the driver it talks to, and the driver before the directory that holds
  // its socket.
  c.reset();
  driver.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::driver
