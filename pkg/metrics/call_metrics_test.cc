/*
 * Tests the path from a recorded call to the served text: status labels, driver name changes,
 * bucket placement, the exact exposition output, the start time and its fallback, registration on
 * a router, and recording while scraping. Most tests build their metrics with MetricsStartedAt,
 * which injects a fixed start time, then feed RecordCall and inspect a Gather snapshot. The Series
 * helper flattens such a snapshot into a map, so that tests can look up one histogram by its three
 * label values.
 */
#include "pkg/metrics/call_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <map>
#include <thread>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/grpc_code.h"
#include "pkg/metrics/exposition.h"

namespace corvane::metrics {
namespace {

using httpserver::Router;
using httpserver::HttpRequest;
using httpserver::HttpResponse;

using std::chrono::milliseconds;
using ::testing::HasSubstr;

constexpr char kProbe[] = "/csi.v1.Identity/Probe";
constexpr char kModify[] = "/modify.v1.Modify/ModifyVolumeProperties";

// An error in the gRPC domain, which is what StatusLabel searches for. The label comes from the
// code; the message text plays no part in it.
base::Error GrpcError(int code) {
  return base::Error::Coded(base::kGrpcDomain, code,
                            "rpc error: code = " + base::GrpcCodeName(code));
}

// The reader succeeds with a constant, so the gauge has a known value and the test does not depend
// on /proc. With the default empty driver, calls are labelled "unknown-driver".
std::shared_ptr<CallMetrics> MetricsStartedAt(double start, std::string_view driver = "") {
  return NewCallMetrics(driver, [start](double* seconds) {
    *seconds = start;
    return base::Error();
  });
}

// The histogram series, keyed by "driver|method|status".
std::map<std::string, prometheus::ClientMetric::Histogram> Series(const CallMetrics& m) {
  std::map<std::string, prometheus::ClientMetric::Histogram> out;
  // The loop's reference to the member extends the life of the whole temporary that Gather
  // returns, so the families stay valid until the loop ends.
  for (const auto& family : m.Gather().families) {
    if (family.name != "csi_sidecar_operations_seconds") continue;
    for (const auto& metric : family.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : metric.label) labels[l.name] = l.value;
      // A missing or additional label would otherwise go unnoticed, since operator[] below yields
      // an empty string for an absent name.
      EXPECT_EQ(labels.size(), 3u);
      // A second series with the same labels would replace the first here, and its observations
      // would then be missing from any total taken over the map.
      out[labels["driver_name"] + "|" + labels["method_name"] + "|" + labels["grpc_status_code"]] =
          metric.histogram;
    }
  }
  return out;
}

// Covers the three outcomes of StatusLabel: no error, a gRPC status at any depth, and everything
// else. The last three cases show that a deadline error or a coded error from another domain does
// not count as a gRPC status, although gRPC has a DeadlineExceeded code of its own.
TEST(StatusLabelTest, Outcomes) {
  struct {
    const char* name;
    base::Error err;
    const char* label;
  } cases[] = {
      {"success", {}, "OK"},
      {"grpc canceled", GrpcError(1), "Canceled"},
      {"grpc deadline", GrpcError(4), "DeadlineExceeded"},
      {"grpc unauthenticated", GrpcError(16), "Unauthenticated"},
      {"grpc code out of table", GrpcError(17), "Code(17)"},
      {"grpc status wrapped", base::Errorf("modify failed: %w", GrpcError(14)), "Unavailable"},
      {"plain error", base::Error::New("socket closed"), "unknown-non-grpc"},
      {"context deadline", base::Error::DeadlineExceeded(), "unknown-non-grpc"},
      {"http status", base::Error::Coded(base::kHttpDomain, 404, "not found"), "unknown-non-grpc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusLabel(c.err), c.label);
  }
}

TEST(CallMetricsTest, DriverNameLabel) {
  auto m = MetricsStartedAt(1);
  EXPECT_EQ(m->DriverName(), "unknown-driver");
  // Recorded before a name is set, so this observation must stay under "unknown-driver" after the
  // name changes.
  m->RecordCall(kProbe, {}, milliseconds(5));
  m->UseDriverName("disk-driver");
  m->RecordCall(kModify, {}, milliseconds(5));
  m->RecordCall(kModify, GrpcError(3), milliseconds(5));
  // An empty name does not produce an empty label; it brings back the placeholder.
  m->UseDriverName("");
  EXPECT_EQ(m->DriverName(), "unknown-driver");
  m->RecordCall(kModify, base::Error::New("broken pipe"), milliseconds(5));

  auto series = Series(*m);
  std::vector<std::string> keys;
  // The four calls differ in driver, method or status, so each must have a series of its own with
  // a single observation. The map iterates in key order, which is why "InvalidArgument" comes
  // before "OK" below, although it was recorded later.
  for (const auto& [key, h] : series) {
    keys.push_back(key);
    EXPECT_EQ(h.sample_count, 1u) << key;
  }
  // Earlier observations keep the driver name they were recorded with.
  EXPECT_THAT(keys,
              ::testing::ElementsAre(
                  "disk-driver|/modify.v1.Modify/ModifyVolumeProperties|InvalidArgument",
                  "disk-driver|/modify.v1.Modify/ModifyVolumeProperties|OK",
                  "unknown-driver|/csi.v1.Identity/Probe|OK",
                  "unknown-driver|/modify.v1.Modify/ModifyVolumeProperties|unknown-non-grpc"));

  // A name given at creation applies without a call to UseDriverName.
  EXPECT_EQ(MetricsStartedAt(1, "named")->DriverName(), "named");
}

TEST(CallMetricsTest, BucketPlacement) {
  auto m = MetricsStartedAt(1, "d");
  // 0.3 s lies between the bounds 0.25 and 0.5. Bucket counts are cumulative, so the two lowest
  // buckets stay at 0 and every bucket from 0.5 upwards shows 1.
  m->RecordCall(kModify, {}, milliseconds(300));
  m->RecordCall(kProbe, {}, milliseconds(250));          // on a bound: counted in it
  m->RecordCall(kProbe, {}, std::chrono::seconds(700));  // above every bound

  auto series = Series(*m);
  const auto& modify = series.at("d|/modify.v1.Modify/ModifyVolumeProperties|OK");
  // Stops the test here if the size is wrong, because the loop below indexes the buckets by the
  // position of their bounds.
  ASSERT_EQ(modify.bucket.size(), 14u);  // 13 bounds and the infinite one
  for (size_t i = 0; i < OperationBuckets().size(); ++i) {
    SCOPED_TRACE(OperationBuckets()[i]);
    EXPECT_EQ(modify.bucket[i].upper_bound, OperationBuckets()[i]);
    EXPECT_EQ(modify.bucket[i].cumulative_count, OperationBuckets()[i] >= 0.5 ? 1u : 0u);
  }
  // The sum is in seconds, not in the milliseconds passed in.
  EXPECT_DOUBLE_EQ(modify.sample_sum, 0.3);

  // Both Probe calls share one series. The 0.25 s call is counted from bucket 1 on, while the 700
  // s call exceeds the last bound of 600 and appears only in bucket 13, which raises the count
  // there to 2.
  const auto& probe = series.at("d|/csi.v1.Identity/Probe|OK");
  EXPECT_EQ(probe.bucket[0].cumulative_count, 0u);   // 0.1
  EXPECT_EQ(probe.bucket[1].cumulative_count, 1u);   // 0.25
  EXPECT_EQ(probe.bucket[12].cumulative_count, 1u);  // 600
  EXPECT_EQ(probe.bucket[13].cumulative_count, 2u);  // +Inf
  EXPECT_EQ(probe.sample_count, 2u);
}

// Compares the whole text, so any change to a help string, a label name, a bound or the sort order
// shows up here.
TEST(CallMetricsTest, ExpositionText) {
  auto m = MetricsStartedAt(1700000000.25);
  // 0.05 s falls in the first bucket and 0.3 s in the 0.5 one, so the cumulative counts run 1, 1,
  // 2 and stay at 2; the sum is 0.35.
  m->RecordCall(kProbe, {}, milliseconds(50));
  m->RecordCall(kProbe, {}, milliseconds(300));
  m->UseDriverName("disk-driver");
  // Recorded last but printed first, since series are sorted by label values and "disk-driver"
  // precedes "unknown-driver". At 2 s the first bucket to count it is 2.5.
  m->RecordCall(kModify, GrpcError(4), std::chrono::seconds(2));

  // Within a line the labels are in name order, driver_name, grpc_status_code, method_name, with
  // the bucket's le after them. The histogram family precedes the gauge because families are
  // sorted by name.
  const std::string want =
      R"(# HELP csi_sidecar_operations_seconds [ALPHA] Container Storage Interface operation duration with gRPC error code status total
# TYPE csi_sidecar_operations_seconds histogram
csi_sidecar_operations_seconds_bucket{driver_name="disk-driver",grpc_status_code="DeadlineExceeded",method_name="/modify.v1.Modify/ModifyVolumeProperties",le="0.1"} 0
csi_sidecar_operations_seconds_bucket{driver_name="disk-driver",grpc_status_code="DeadlineExceeded",method_name="/modify.v1.Modify/ModifyVolumeProperties",le="0.25"} 0
csi_sidecar_operations_seconds_bucket{driver_name="disk-driver",grpc_status_code="DeadlineExceeded",method_name="/modify.v1.Modify/ModifyVolumeProperties",le="0.5"} 0
csi_sidecar_operations_seconds_bucket{driver_name="disk-driver",grpc_status_code="DeadlineExceeded",method_name="/modify.v1.Modify/ModifyVolumeProperties",le="1"} 0
csi_sidecar_operations_seconds_bucket{driver_name="disk-driver",grpc_status_code="DeadlineExceeded",method_name="/modify.v1.Modify/ModifyVolumeProperties",le="2.5"} 1
csi_sidecar_operations_seconds_bucket{driver_name="disk-driver",grpc_status_code="DeadlineExceeded",method_name="/modify.v1.Modify/ModifyVolumeProperties",le="5"} 1
csi_sidecar_operations_seconds_bucket{driver_name="disk-driver",grpc_status_code="DeadlineExceeded",method_name="/modify.v1.Modify/ModifyVolumeProperties",le="10"} 1
csi_sidecar_operations_seconds_bucket{driver_name="disk-driver",grpc_status_code="DeadlineExceeded",method_name="/modify.v1.Modify/ModifyVolumeProperties",le="15"} 1
csi_sidecar_operations_seconds_bucket{driver_name="disk-driver",grpc_status_code="DeadlineExceeded",method_name="/modify.v1.Modify/ModifyVolumeProperties",le="25"} 1
csi_sidecar_operations_seconds_bucket{driver_name="disk-driver",grpc_status_code="DeadlineExceeded",method_name="/modify.v1.Modify/ModifyVolumeProperties",le="50"} 1
csi_sidecar_operations_seconds_bucket{driver_name="disk-driver",grpc_status_code="DeadlineExceeded",method_name="/modify.v1.Modify/ModifyVolumeProperties",le="120"} 1
csi_sidecar_operations_seconds_bucket{driver_name="disk-driver",grpc_status_code="DeadlineExceeded",method_name="/modify.v1.Modify/ModifyVolumeProperties",le="300"} 1
csi_sidecar_operations_seconds_bucket{driver_name="disk-driver",grpc_status_code="DeadlineExceeded",method_name="/modify.v1.Modify/ModifyVolumeProperties",le="600"} 1
csi_sidecar_operations_seconds_bucket{driver_name="disk-driver",grpc_status_code="DeadlineExceeded",method_name="/modify.v1.Modify/ModifyVolumeProperties",le="+Inf"} 1
csi_sidecar_operations_seconds_sum{driver_name="disk-driver",grpc_status_code="DeadlineExceeded",method_name="/modify.v1.Modify/ModifyVolumeProperties"} 2
csi_sidecar_operations_seconds_count{driver_name="disk-driver",grpc_status_code="DeadlineExceeded",method_name="/modify.v1.Modify/ModifyVolumeProperties"} 1
csi_sidecar_operations_seconds_bucket{driver_name="unknown-driver",grpc_status_code="OK",method_name="/csi.v1.Identity/Probe",le="0.1"} 1
csi_sidecar_operations_seconds_bucket{driver_name="unknown-driver",grpc_status_code="OK",method_name="/csi.v1.Identity/Probe",le="0.25"} 1
csi_sidecar_operations_seconds_bucket{driver_name="unknown-driver",grpc_status_code="OK",method_name="/csi.v1.Identity/Probe",le="0.5"} 2
csi_sidecar_operations_seconds_bucket{driver_name="unknown-driver",grpc_status_code="OK",method_name="/csi.v1.Identity/Probe",le="1"} 2
csi_sidecar_operations_seconds_bucket{driver_name="unknown-driver",grpc_status_code="OK",method_name="/csi.v1.Identity/Probe",le="2.5"} 2
csi_sidecar_operations_seconds_bucket{driver_name="unknown-driver",grpc_status_code="OK",method_name="/csi.v1.Identity/Probe",le="5"} 2
csi_sidecar_operations_seconds_bucket{driver_name="unknown-driver",grpc_status_code="OK",method_name="/csi.v1.Identity/Probe",le="10"} 2
csi_sidecar_operations_seconds_bucket{driver_name="unknown-driver",grpc_status_code="OK",method_name="/csi.v1.Identity/Probe",le="15"} 2
csi_sidecar_operations_seconds_bucket{driver_name="unknown-driver",grpc_status_code="OK",method_name="/csi.v1.Identity/Probe",le="25"} 2
csi_sidecar_operations_seconds_bucket{driver_name="unknown-driver",grpc_status_code="OK",method_name="/csi.v1.Identity/Probe",le="50"} 2
csi_sidecar_operations_seconds_bucket{driver_name="unknown-driver",grpc_status_code="OK",method_name="/csi.v1.Identity/Probe",le="120"} 2
csi_sidecar_operations_seconds_bucket{driver_name="unknown-driver",grpc_status_code="OK",method_name="/csi.v1.Identity/Probe",le="300"} 2
csi_sidecar_operations_seconds_bucket{driver_name="unknown-driver",grpc_status_code="OK",method_name="/csi.v1.Identity/Probe",le="600"} 2
csi_sidecar_operations_seconds_bucket{driver_name="unknown-driver",grpc_status_code="OK",method_name="/csi.v1.Identity/Probe",le="+Inf"} 2
csi_sidecar_operations_seconds_sum{driver_name="unknown-driver",grpc_status_code="OK",method_name="/csi.v1.Identity/Probe"} 0.35
csi_sidecar_operations_seconds_count{driver_name="unknown-driver",grpc_status_code="OK",method_name="/csi.v1.Identity/Probe"} 2
# HELP process_start_time_seconds [ALPHA] Start time of the process since unix epoch in seconds.
# TYPE process_start_time_seconds gauge
process_start_time_seconds 1.70000000025e+09
)";
  EXPECT_EQ(Encode(m->Gather().families, Format::kText), want);
}

// The histogram family is registered at construction but has no series yet, so not even its HELP
// and TYPE lines may appear.
TEST(CallMetricsTest, OnlyTheStartTimeBeforeAnyCall) {
  auto m = MetricsStartedAt(12.5);
  EXPECT_EQ(Encode(m->Gather().families, Format::kText),
            "# HELP process_start_time_seconds [ALPHA] Start time of the process since unix epoch "
            "in seconds.\n# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds "
            "12.5\n");
}

TEST(CallMetricsTest, StartTimeFallsBackToNow) {
  // Taken on either side of the creation, so that the fallback time must lie between the two,
  // however slowly the test runs.
  time_t before = std::time(nullptr);
  ::testing::internal::CaptureStderr();
  // The reader fails without touching its argument, which forces the fallback to the current time.
  auto m =
      NewCallMetrics("", [](double*) { return base::Error::New("open /proc/self/stat: gone"); });
  std::string log = ::testing::internal::GetCapturedStderr();
  time_t after = std::time(nullptr);
  EXPECT_THAT(log, HasSubstr("Could not get process start time, open /proc/self/stat: gone"));
  // The line's first character is its severity letter, so this checks that the failure is logged
  // as an error.
  EXPECT_EQ(log.front(), 'E');

  auto families = m->Gather().families;
  ASSERT_EQ(families.size(), 1u);
  double value = families[0].metric.at(0).gauge.value;
  // The cast to an integer drops any fraction, so equality holds only for a whole number.
  EXPECT_EQ(value, static_cast<double>(static_cast<int64_t>(value)));  // whole seconds
  EXPECT_GE(value, static_cast<double>(before));
  EXPECT_LE(value, static_cast<double>(after));
}

TEST(CallMetricsTest, StartTimeOfThisProcess) {
  // Uses the real reader on /proc. The metrics object is gone after this statement, but the
  // snapshot holds its own values.
  auto families = NewCallMetrics("")->Gather().families;
  ASSERT_EQ(families.size(), 1u);
  double value = families[0].metric.at(0).gauge.value;
  double now = static_cast<double>(std::time(nullptr));
  // std::time drops the fraction of the current second, so a start time with a fraction can be
  // slightly greater: 100.6 against 100, for example. The added second allows for that.
  EXPECT_LE(value, now + 1);
  EXPECT_GT(value, now - 3600);  // this test binary started moments ago
}

TEST(CallMetricsTest, ServeMetricsPaths) {
  auto m = MetricsStartedAt(1);
  Router router;
  // A base::Error is true when it holds a failure, so EXPECT_TRUE expects the router to refuse the
  // path: first an empty one, then one without a leading slash.
  EXPECT_TRUE(m->ServeMetrics(router, ""));
  EXPECT_TRUE(m->ServeMetrics(router, "metrics"));
  // The first valid path is accepted, even after the two refusals. The same path again must fail,
  // as the next line checks.
  ASSERT_FALSE(m->ServeMetrics(router, "/custom/metrics"));
  EXPECT_THAT(m->ServeMetrics(router, "/custom/metrics").message(), HasSubstr("has a handler"));

  // Recorded after the handler was registered, so the response must reflect the registry at the
  // time of the request.
  m->RecordCall(kProbe, {}, milliseconds(1));
  HttpRequest req{.method = "GET", .path = "/custom/metrics", .headers = {}};
  HttpResponse resp;
  router.ServeHttp(req, resp);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // No call is recorded between the request and this Gather, so both see the same state and the
  // texts must be identical.
  EXPECT_EQ(resp.body, Encode(m->Gather().families, Format::kText));
}

// Eight threads record into overlapping series while another scrapes, which exercises the race to
// create a series in RecordCall as well as observation without the lock.
TEST(CallMetricsTest, ConcurrentRecordingAndScraping) {
  auto m = MetricsStartedAt(1);
  constexpr int kThreads = 8;
  constexpr int kCalls = 5000;
  const char* methods[] = {kProbe, kModify, "/csi.v1.Identity/GetPluginInfo"};
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done) {
      std::string text = Encode(m->Gather().families, Format::kText);
      // The start time gauge is set before the metrics object is handed out, so every scrape must
      // contain it, whatever the recorders have done so far.
      ASSERT_THAT(text, HasSubstr("process_start_time_seconds"));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // The offset t makes threads start on different methods while still sharing series. Odd
        // calls succeed, and even ones run through the gRPC codes 0 to 16.
        m->RecordCall(methods[(t + i) % 3], i % 2 ? base::Error() : GrpcError(i % 17),
                      milliseconds(i % 700));
      }
    });
  }
  // The recorders finish before the scraper is told to stop, so scraping can overlap the recording
  // up to its end.
  for (auto& t : threads) t.join();
  done = true;
  scraper.join();

  uint64_t total = 0;
  for (const auto& [key, h] : Series(*m)) {
    total += h.sample_count;
    // The last bucket is the infinite one and counts every observation, so it must equal the
    // sample count.
    EXPECT_EQ(h.bucket.back().cumulative_count, h.sample_count) << key;
  }
  // 8 threads with 5000 calls each make 40000 observations. A lost one would lower the total.
  EXPECT_EQ(total, uint64_t{kThreads} * kCalls);
}

}  // namespace
}  // namespace corvane::metrics
