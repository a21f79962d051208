/*
 * Checks the metrics wire formats and the HTTP handler that serves them. Table-driven tests cover
 * number formatting, Accept negotiation and gzip acceptance, one header or value per row. The
 * encoding tests compare text output byte for byte and read delimited protobuf output back into
 * messages, so both directions must agree. The handler tests call the handler directly with a
 * hand-built request, without a socket, and undo gzip before comparing bodies. Most encoding and
 * handler tests share one fixture, so changing its order, counts or labels changes what they
 * expect.
 */
#include "pkg/metrics/exposition.h"

#include <gmock/gmock.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <limits>

#include "pkg/metrics/metric_family.pb.h"
#include "tests/fakes/gunzip.h"
#include "pkg/metrics/metrics_handler.h"

namespace corvane::metrics {
namespace {

using httpserver::HeaderNameLess;
using httpserver::HttpRequest;
using httpserver::HttpResponse;
using httpserver::HttpHandler;

using fakes::Gunzip;

namespace pb = ::io::prometheus::client;
using ::testing::HasSubstr;

// Tests append parameters such as ";q=0.2" to this value, so it must carry no quality and no
// trailing separator of its own.
constexpr char kProtoAccept[] =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";


// Reads a body of length-delimited MetricFamily messages.
std::vector<pb::MetricFamily> DecodeDelimited(const std::string& body) {
  google::protobuf::io::ArrayInputStream raw(body.data(), static_cast<int>(body.size()));
  // Both streams read from the body in place, so it has to outlive them.
  google::protobuf::io::CodedInputStream in(&raw);
  std::vector<pb::MetricFamily> out;
  uint32_t size = 0;
  // Each message is preceded by its byte length as a varint. The loop ends when no further length
  // can be read, which is the normal end of the body.
  while (in.ReadVarint32(&size)) {
    // Protobuf messages do not mark their own end. Without the limit, parsing the first family
    // would run on into the length and bytes of the next.
    auto limit = in.PushLimit(static_cast<int>(size));
    pb::MetricFamily family;
    // EXPECT is used because gtest's ASSERT macros need a function returning void, and this one
    // returns the messages.
    EXPECT_TRUE(family.ParseFromCodedStream(&in));
    EXPECT_TRUE(in.ConsumedEntireMessage());
    // Restores the outer limit so that the next length prefix can be read.
    in.PopLimit(limit);
    out.push_back(std::move(family));
  }
  // An unreadable length also ends the loop, so comparing the position with the body size catches
  // bytes left undecoded.
  EXPECT_EQ(in.CurrentPosition(), static_cast<int>(body.size()));
  return out;
}

// A histogram with two series, as the registry collects it (the last
// bucket is the infinite one), and a gauge.
std::vector<prometheus::MetricFamily> Fixture() {
  prometheus::MetricFamily histogram;
  histogram.name = "calls_seconds";
  histogram.help = "Call time";
  histogram.type = prometheus::MetricType::Histogram;
  for (std::string method : {"/a", "/b"}) {
    prometheus::ClientMetric m;
    m.label = {{"method", method}};
    m.histogram.sample_count = 3;
    m.histogram.sample_sum = 1.5;
    // Pairs are cumulative count, then upper bound: 1 sample up to 0.5, 2 up to 1 and 3 in total.
    // The infinite bucket therefore has to equal sample_count.
    m.histogram.bucket = {{1, 0.5}, {2, 1}, {3, std::numeric_limits<double>::infinity()}};
    histogram.metric.push_back(m);
  }
  prometheus::MetricFamily gauge;
  gauge.name = "start_seconds";
  gauge.help = "Start";
  gauge.type = prometheus::MetricType::Gauge;
  // The one gauge series has no labels, which covers encoding an empty label set.
  gauge.metric.emplace_back();
  gauge.metric.back().gauge.value = 42;
  // Tests index the decoded families by position, histogram first and gauge second.
  return {histogram, gauge};
}

TEST(ExpositionTest, FormatSampleValue) {
  struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {0.1, "0.1"},
      {0.25, "0.25"},
      {2.5, "2.5"},
      {600, "600"},
      {0.35, "0.35"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1700000000.25, "1.70000000025e+09"},
      {-3.5, "-3.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatSampleValue(c.value), c.text);
  }
  // Each value alone, whatever was formatted before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The result is dropped on purpose. This long negative value, 24 characters as written here,
    // would leave visible remains in the next result if the formatter kept any state between
    // calls.
    FormatSampleValue(-1.2345678901234567e-300);
    EXPECT_EQ(FormatSampleValue(c.value), c.text);
  }
}

TEST(ExpositionTest, Negotiate) {
  struct {
    // A std::string, because several rows are joined at run time from kProtoAccept and extra
    // parameters.
    std::string accept;
    Format want;
  } cases[] = {
      {"", Format::kText},
      {"*/*", Format::kText},
      {"text/plain", Format::kText},
      {"application/json", Format::kText},
      {kProtoAccept, Format::kProtoDelimited},
      {"Application/Vnd.Google.Protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited",
       Format::kProtoDelimited},
      // What Prometheus sends when it prefers protocol buffers.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;"
       "q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1",
       Format::kProtoDelimited},
      // What it sends by default: OpenMetrics is not offered, so text.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kText},
      // Quality decides, not position.
      {"text/plain;q=0.2," + std::string(kProtoAccept) + ";q=0.9", Format::kProtoDelimited},
      {std::string(kProtoAccept) + ";q=0.2,text/plain;q=0.9", Format::kText},
      // Refused, or another message, or an unknown encoding: text.
      {std::string(kProtoAccept) + ";q=0", Format::kText},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", Format::kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=zip",
       Format::kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       Format::kProtoText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=compact-text",
       Format::kProtoCompactText},
      // An unknown text version is skipped for the next acceptable range.
      {"text/plain;version=9.9," + std::string(kProtoAccept) + ";q=0.5", Format::kProtoDelimited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(Negotiate(c.accept), c.want);
  }
}

// A range that names gzip outranks the wildcard, so "gzip;q=0, *" is refused although "*" alone is
// accepted. Coding names match in any letter case, and "x-gzip" counts as gzip.
TEST(ExpositionTest, GzipAccepted) {
  struct {
    const char* header;
    bool want;
  } cases[] = {
      {"", false},      {"gzip", true},         {"br, gzip;q=0.5", true}, {"GZIP", true},
      {"x-gzip", true}, {"gzip;q=0", false},    {"deflate, br", false},   {"*", true},
      {"*;q=0", false}, {"gzip;q=0, *", false}, {"identity", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(GzipAccepted(c.header), c.want);
  }
}

TEST(ExpositionTest, TextEscapesAndInfiniteBucket) {
  prometheus::MetricFamily family;
  family.name = "things";
  family.help = "A \\ help\nwith lines";
  family.type = prometheus::MetricType::Histogram;
  family.metric.emplace_back();
  auto& m = family.metric.back();
  m.label = {{"path", "C:\\dir \"x\"\nend"}};
  m.histogram.sample_count = 2;
  m.histogram.sample_sum = 0.5;
  m.histogram.bucket = {{1, 0.1}};  // no infinite bucket given
  m.timestamp_ms = 1234;

  // The missing infinite bucket is filled from sample_count, giving 2 after the 0.1 bucket's 1.
  // The le label follows the series' own labels, label values escape double quotes as well as
  // backslashes and newlines, and the timestamp ends every sample line.
  EXPECT_EQ(Encode({family}, Format::kText),
            "# HELP things A \\\\ help\\nwith lines\n"
            "# TYPE things histogram\n"
            "things_bucket{path=\"C:\\\\dir \\\"x\\\"\\nend\",le=\"0.1\"} 1 1234\n"
            "things_bucket{path=\"C:\\\\dir \\\"x\\\"\\nend\",le=\"+Inf\"} 2 1234\n"
            "things_sum{path=\"C:\\\\dir \\\"x\\\"\\nend\"} 0.5 1234\n"
            "things_count{path=\"C:\\\\dir \\\"x\\\"\\nend\"} 2 1234\n");
}

TEST(ExpositionTest, ProtoDelimited) {
  auto families = DecodeDelimited(Encode(Fixture(), Format::kProtoDelimited));
  // ASSERT stops the test here, since the lines below index into the result.
  ASSERT_EQ(families.size(), 2u);

  const pb::MetricFamily& h = families[0];
  EXPECT_EQ(h.name(), "calls_seconds");
  EXPECT_EQ(h.help(), "Call time");
  EXPECT_EQ(h.type(), pb::HISTOGRAM);
  ASSERT_EQ(h.metric_size(), 2);
  EXPECT_EQ(h.metric(1).label(0).name(), "method");
  EXPECT_EQ(h.metric(1).label(0).value(), "/b");
  const pb::Histogram& hist = h.metric(0).histogram();
  EXPECT_EQ(hist.sample_count(), 3u);
  EXPECT_EQ(hist.sample_sum(), 1.5);
  // The infinite bucket is implied by the count, not sent.
  ASSERT_EQ(hist.bucket_size(), 2);
  EXPECT_EQ(hist.bucket(1).upper_bound(), 1);
  EXPECT_EQ(hist.bucket(1).cumulative_count(), 2u);
  // The fixture sets no timestamp, and the field must then be absent rather than sent as zero.
  EXPECT_FALSE(h.metric(0).has_timestamp_ms());

  EXPECT_EQ(families[1].type(), pb::GAUGE);
  EXPECT_EQ(families[1].metric(0).gauge().value(), 42);
  EXPECT_EQ(families[1].metric(0).label_size(), 0);
}

TEST(ExpositionTest, ProtoTextFormats) {
  EXPECT_THAT(Encode(Fixture(), Format::kProtoText), HasSubstr("name: \"calls_seconds\"\n"));
  std::string compact = Encode(Fixture(), Format::kProtoCompactText);
  // The fixture's strings contain no newlines, so the two counted here are the line ends of its
  // two families.
  EXPECT_EQ(std::count(compact.begin(), compact.end(), '\n'), 2);  // one line per family
  EXPECT_THAT(compact, HasSubstr("gauge { value: 42 }"));
}

HttpResponse Scrape(const HttpHandler& handler,
                    std::multimap<std::string, std::string, HeaderNameLess> headers) {
  HttpRequest req{.method = "GET", .path = "/metrics", .headers = std::move(headers)};
  HttpResponse resp;
  handler(req, resp);
  return resp;
}

TEST(MetricsHandlerTest, FormatsAndCompression) {
  // The gatherer builds a fresh fixture on every call, so one handler can answer all three
  // requests below with the same data.
  HttpHandler handler = MetricsHandler([] { return Gathered{Fixture(), {}}; });
  const std::string text = Encode(Fixture(), Format::kText);

  HttpResponse plain = Scrape(handler, {});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(plain.Header("Content-Encoding"), "");
  EXPECT_EQ(plain.body, text);

  // The header name is lower case here and capitalised in the next request; the handler must find
  // it either way.
  HttpResponse zipped = Scrape(handler, {{"accept-encoding", "gzip, deflate"}});
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(zipped.body), text);

  HttpResponse proto = Scrape(handler, {{"Accept", kProtoAccept}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(proto.Header("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited");
  // Gzip wraps the whole delimited stream, so the body is decompressed before the messages are
  // split.
  EXPECT_EQ(DecodeDelimited(Gunzip(proto.body)).size(), 2u);
}

// Whether any family was gathered decides the status, not the error alone: an error with no
// families gives 500, while an error beside the two fixture families still gives 200.
TEST(MetricsHandlerTest, CollectionErrors) {
  // Nothing collected: 500 with the error.
  HttpResponse failed = Scrape(MetricsHandler([] {
                                 return Gathered{{}, base::Error::New("collector broke")};
                               }),
                               {});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(failed.body, "An error has occurred while serving metrics:\n\ncollector broke");

  // Some families collected: served, the error dropped.
  HttpResponse partial =
      Scrape(MetricsHandler([] {
               return Gathered{Fixture(), base::Error::New("one collector broke")};
             }),
             {});
  EXPECT_EQ(partial.status, 200);
  // Equality with the plain encoding shows that the dropped error leaves no trace in the body.
  EXPECT_EQ(partial.body, Encode(Fixture(), Format::kText));

  // Nothing collected and no error: an empty scrape.
  HttpResponse empty = Scrape(MetricsHandler([] { return Gathered{}; }), {});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
}

}  // namespace
}  // namespace corvane::metrics
