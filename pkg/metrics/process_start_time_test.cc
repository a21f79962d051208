/*
 * Checks ReadProcessStartTime against small made-up procfs trees, where the expected sum is known
 * exactly, and then against the real /proc, where only a plausible range can be checked. Each case
 * builds its own FakeProc, whose destructor removes the directory, so no files carry over between
 * cases.
 */
#include "pkg/metrics/process_start_time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

namespace corvane::metrics {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A procfs tree under a temporary directory with the two files read.
class FakeProc {
 public:
  FakeProc() {
    // mkdtemp overwrites the X's in place with the name it picked, so it needs this writable
    // string rather than a constant.
    std::string dir = (fs::temp_directory_path() / "proc-XXXXXX").string();
    root_ = ::mkdtemp(dir.data());
    fs::create_directories(fs::path(root_) / "self");
  }
  ~FakeProc() { fs::remove_all(root_); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(fs::path(root_) / name) << text;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

const char kStat[] = "cpu  1 2 3 4\nintr 5\nctxt 6\nbtime 1700000000\nprocesses 7\n";

// The fields of a stat line after the command name, with `start` ticks as
// the start time.
std::string SelfStat(const std::string& comm, const std::string& start) {
  // The state "S" right after the name is field 3, which puts `start` at field 22, where the
  // reader looks for it.
  return "4242 (" + comm + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + start +
         " 12345678 400 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
}

TEST(ProcessStartTimeTest, BootTimePlusStartTicks) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Command names may hold spaces and parentheses.
  for (std::string comm : {"corvane", "my (odd) prog", "a) b"}) {
    SCOPED_TRACE(comm);
    FakeProc proc;
    proc.Write("stat", kStat);
    proc.Write("self/stat", SelfStat(comm, "250"));
    double seconds = 0;
    ASSERT_FALSE(ReadProcessStartTime(proc.root(), &seconds));
    // The expected value uses the machine's own tick rate; at 100 ticks per second it is
    // 1700000002.5.
    EXPECT_DOUBLE_EQ(seconds, 1700000000 + 250 / tick);
  }
}

TEST(ProcessStartTimeTest, Errors) {
  struct {
    const char* name;
    const char* stat;
    std::string self;
    const char* error;
  } cases[] = {
      {"no boot time", "cpu 1 2\n", SelfStat("x", "1"), "no boot time"},
      {"bad boot time", "btime soon\n", SelfStat("x", "1"), "no boot time"},
      {"no stat", nullptr, SelfStat("x", "1"), "open "},
      {"no self stat", kStat, "", "open "},
      {"short self stat", kStat, "1 (x) S 1 2\n", "too few fields"},
      {"no command name", kStat, "1 x S 1 2\n", "malformed"},
      {"bad start", kStat, SelfStat("x", "-5"), "bad start time \"-5\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    // A null `stat` or an empty `self` leaves that file out, which is how the "open " errors are
    // provoked.
    if (c.stat) proc.Write("stat", c.stat);
    if (!c.self.empty()) proc.Write("self/stat", c.self);
    double seconds = -1;
    base::Error err = ReadProcessStartTime(proc.root(), &seconds);
    EXPECT_THAT(err.message(), HasSubstr(c.error));
    // The starting value of -1 must survive, which shows that a failed read leaves the output
    // untouched.
    EXPECT_EQ(seconds, -1);
  }
}

TEST(ProcessStartTimeTest, ThisProcess) {
  double seconds = 0;
  ASSERT_FALSE(ReadProcessStartTime("/proc", &seconds));
  double now = static_cast<double>(std::time(nullptr));
  // std::time drops the fraction of a second that the start time keeps, hence the slack of one
  // second. The lower bound assumes the test process started within the last hour.
  EXPECT_LE(seconds, now + 1);
  EXPECT_GT(seconds, now - 3600);
}

}  // namespace
}  // namespace corvane::metrics
