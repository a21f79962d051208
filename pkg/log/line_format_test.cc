/*
 * Pins down the exact text of log lines: the header, the source name shown in it and the rendering
 * of structured messages. Header cases build a UTC instant with a helper and run under a fixture
 * that fixes the time zone first, since the header prints local time. Table cases pair inputs with
 * the literal text wanted and compare whole strings, so a change in padding, quoting or order
 * shows up as a failure.
 */
#include "pkg/log/line_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "pkg/base/error.h"

namespace corvane::log::internal {
namespace {

// timegm reads the fields as UTC whatever TZ says, so the instant does not depend on the machine.
// struct tm counts years from 1900 and months from 0: 2026, 1 becomes 126, 0. Microseconds are
// added afterwards because time_t is used here for whole seconds.
std::chrono::system_clock::time_point Utc(int year, int month, int day, int hour, int min, int sec,
                                          int micros) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

class HeaderTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // The cache is keyed by second and generation, not by zone, so text this thread formatted
    // under an earlier TZ would be reused for the same second without this reset.
    ResetTimeCache();
  }
};

// The process id is padded to seven columns but never cut, so 12345678 widens the header by one.
// Microseconds are zero-filled to six digits (7 gives 000007), and a negative line number is shown
// as 0.
TEST_F(HeaderTest, Format) {
  struct {
    Severity severity;
    std::chrono::system_clock::time_point when;
    int pid;
    const char* file;
    int line;
    const char* want;
  } cases[] = {
      {Severity::kInfo, Utc(2026, 1, 2, 15, 4, 5, 123456), 4242, "controller", 210,
       "I0102 15:04:05.123456    4242 controller:210] "},
      {Severity::kWarning, Utc(2026, 12, 31, 23, 59, 59, 7), 1, "a", 1,
       "W1231 23:59:59.000007       1 a:1] "},
      {Severity::kError, Utc(2026, 7, 4, 0, 0, 0, 0), 12345678, "x/y", 0,
       "E0704 00:00:00.000000 12345678 x/y:0] "},
      {Severity::kFatal, Utc(2026, 7, 4, 0, 0, 0, 999999), 7, "main", -3,
       "F0704 00:00:00.999999       7 main:0] "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendHeader(&out, c.severity, c.when, c.pid, c.file, c.line);
    EXPECT_EQ(out, c.want);
  }
}

TEST_F(HeaderTest, SecondsAreFormattedAfreshWhenTheyChange) {
  // The per-thread cache of the formatted second must not leak into the
  // next second or the next day.
  std::string a, b;
  AppendHeader(&a, Severity::kInfo, Utc(2026, 3, 1, 23, 59, 59, 999999), 1, "f", 1);
  // One microsecond after the first call and on the same thread, so the cache already holds 0301
  // 23:59:59 and must be refilled.
  AppendHeader(&b, Severity::kInfo, Utc(2026, 3, 2, 0, 0, 0, 0), 1, "f", 1);
  EXPECT_EQ(a, "I0301 23:59:59.999999       1 f:1] ");
  EXPECT_EQ(b, "I0302 00:00:00.000000       1 f:1] ");
}

// Only the last extension goes (modify.pb.cc gives modify.pb), and a dot that starts the name is
// kept. A path without a slash has no directory to add.
TEST(HeaderFileNameTest, Table) {
  struct {
    const char* path;
    bool add_dir;
    const char* want;
  } cases[] = {
      {"/src/corvane/pkg/controller/controller.cc", false, "controller"},
      {"/src/corvane/pkg/controller/controller.cc", true, "controller/controller"},
      {"pkg/driver/csi_client.h", true, "driver/csi_client"},
      {"sync.cc", false, "sync"},
      {"sync.cc", true, "sync"},
      {"dir/sync.cc", true, "dir/sync"},
      {"/a/b/modify.pb.cc", false, "modify.pb"},
      {"/a/b/Makefile", false, "Makefile"},
      {"/a/.hidden", false, ".hidden"},
      {"", false, "???"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.add_dir ? " with dir" : ""));
    EXPECT_EQ(HeaderFileName(c.path, c.add_dir), c.want);
  }
}

TEST(StructuredTest, Rendering) {
  const base::Error err = base::Error::New("rpc error: code = Internal desc = \"boom\"");
  // An empty error is left out as the err argument but written as null when passed as a value.
  const base::Error none;
  const base::Error multi_line = base::Error::New("first\nsecond");
  // Each got is rendered while the array is initialised, when the temporaries its values view are
  // still alive; the loop below only compares finished strings.
  struct {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"message only", RenderStructured("Starting", nullptr, {}), R"("Starting")"},
      {"message escapes", RenderStructured("say \"hi\"\tnow\n", nullptr, {}),
       R"("say \"hi\"\tnow\n")"},
      {"texts quoted", RenderStructured("m", nullptr, {{"key", "ns/pvc"}, {"q", "a\"b\\c"}}),
       R"("m" key="ns/pvc" q="a\"b\\c")"},
      {"control bytes escaped", RenderStructured("m", nullptr, {{"k", std::string("a\x01\r")}}),
       R"("m" k="a\x01\r")"},
      {"numbers, booleans and JSON",
       RenderStructured("m", nullptr,
                        {{"n", 42}, {"neg", int64_t{-7}}, {"f", 0.5}, {"b", true},
                         {"obj", Value::Json(R"({"a":1})")}, {"nil", Value::Json("null")}}),
       R"("m" n=42 neg=-7 f=0.5 b=true obj={"a":1} nil=null)"},
      {"duration as text", RenderStructured("m", nullptr, {{"d", std::chrono::minutes(10)}}),
       R"("m" d="10m0s")"},
      {"multi-line text", RenderStructured("m", nullptr, {{"body", "line 1\nline 2"}, {"x", 1}}),
       "\"m\" body=<\n\tline 1\n\tline 2\n > x=1"},
      {"multi-line text ending in a break", RenderStructured("m", nullptr, {{"body", "a\n"}}),
       "\"m\" body=<\n\ta\n >"},
      {"multi-line keeps quotes raw", RenderStructured("m", nullptr, {{"b", "\"q\"\n>"}}),
       "\"m\" b=<\n\t\"q\"\n\t>\n >"},
      {"error first", RenderStructured("failed", &err, {{"pvc", "ns/a"}}),
       R"("failed" err="rpc error: code = Internal desc = \"boom\"" pvc="ns/a")"},
      {"empty error omitted", RenderStructured("failed", &none, {{"pvc", "ns/a"}}),
       R"("failed" pvc="ns/a")"},
      {"error as a value", RenderStructured("m", nullptr, {{"cause", err}, {"none", none}}),
       R"("m" cause="rpc error: code = Internal desc = \"boom\"" none=null)"},
      {"multi-line error", RenderStructured("m", &multi_line, {}),
       "\"m\" err=<\n\tfirst\n\tsecond\n >"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace corvane::log::internal
