// The logger as a whole: Configure, the macros, standard error and files.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/log/file_sink.h"
#include "pkg/log/internal.h"
#include "pkg/log/log.h"
#include "pkg/log/options.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/wait.h"

namespace corvane::log {
namespace {

namespace fs = std::filesystem;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// A file that is missing or cannot be opened gives an empty string rather than a failure.
// FilesAreFlushedPeriodically depends on this when it polls for a file that may not have content
// yet.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A break at the very end adds no empty element, so "a\nb\n" gives two lines, and a last line
// without a break still counts as one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The logger is process-wide, so tests share it. The fixture points its standard error at an
// in-memory file that can be read back, gives each test a fresh directory, and resets every
// override afterwards so that no setting leaks into the next test.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The fixed-clock test builds its time with timegm, so its expected header holds only when
    // local time is UTC. tzset makes the C library read the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    stderr_ = memfd_create("stderr", MFD_CLOEXEC);
    ASSERT_GE(stderr_, 0);
    internal::SetStderrForTest(stderr_);
    std::string templ = (fs::temp_directory_path() / "corvane-logger-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so templ holds the real directory name only
    // after this call.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }

  void TearDown() override {
    // This comes before the close and the remove_all below: with default options the logger no
    // longer logs to files in dir_, and the next call takes it off stderr_ while that descriptor
    // is still open.
    Configure(Options{}, "logger_test");
    internal::SetStderrForTest(-1);
    internal::SetClockForTest(nullptr);
    internal::SetPidForTest(0);
    internal::SetFlushIntervalForTest(std::chrono::milliseconds(0));
    internal::SetExitFlushLimitForTest(std::chrono::milliseconds(0));
    close(stderr_);
    fs::remove_all(dir_);
  }

  // Truncating does not move the file offset. Without the seek, the next line would be written at
  // the old offset, with zero bytes filling the gap before it.
  void ClearStderr() {
    ASSERT_EQ(ftruncate(stderr_, 0), 0);
    ASSERT_EQ(lseek(stderr_, 0, SEEK_SET), 0);
  }

  // What was written to standard error so far.
  std::string Stderr() {
    std::string out;
    char buf[65536];
    off_t off = 0;
    ssize_t n;
    // pread takes its own offset and leaves the one shared with the writer alone, so reading in
    // the middle of a test does not change where the next log line lands.
    while ((n = pread(stderr_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

  // File headers are turned off so that tests can compare a file's whole content or count its
  // lines without allowing for extra ones.
  Options FileOptions() {
    Options o;
    o.logtostderr = false;
    o.log_dir = dir_.string();
    o.skip_log_headers = true;
    return o;
  }

  int stderr_ = -1;
  fs::path dir_;
};

TEST_F(LoggerTest, HeaderWithFixedClockAndPid) {
  // tm_year counts from 1900 and tm_mon from 0, so these fields mean 2 January 2026, which the
  // header shows as "0102". The microseconds added below become the ".123456" part.
  struct tm tm {};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 15;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  fakes::FakeClock clock(std::chrono::system_clock::from_time_t(timegm(&tm)) +
                         std::chrono::microseconds(123456));
  internal::SetClockForTest(&clock);
  internal::SetPidForTest(4242);

  struct {
    const char* name;
    Options options;
    std::string prefix;
  } cases[] = {
      {"default", Options{}, "I0102 15:04:05.123456    4242 logger_test:"},
      {"add_dir_header",
       [] {
         Options o;
         o.add_dir_header = true;
         return o;
       }(),
       "I0102 15:04:05.123456    4242 log/logger_test:"},
      {"skip_headers",
       [] {
         Options o;
         o.skip_headers = true;
         return o;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearStderr();
    Configure(c.options, "logger_test");
    // Both expected line numbers come from here: the first call must stay on the very next line
    // and the second directly after it. Anything inserted between them breaks the test.
    int line = __LINE__ + 1;
    CLOG_INFO("Version : %s", "v0.8.0");
    CLOG_WARNINGS("Lease updated", {"currentLeader", "node-2"}, {"count", 3});
    // The second line differs from the first only in its severity letter and line number. With
    // skip_headers the prefix is empty, so there is no letter to replace and no "N] " part to
    // expect.
    std::string want_prefix2 = c.prefix;
    if (!want_prefix2.empty()) want_prefix2[0] = 'W';
    std::string at = c.prefix.empty() ? "" : std::to_string(line) + "] ";
    std::string at2 = c.prefix.empty() ? "" : std::to_string(line + 1) + "] ";
    EXPECT_EQ(Stderr(), c.prefix + at + "Version : v0.8.0\n" + want_prefix2 + at2 +
                            "\"Lease updated\" currentLeader=\"node-2\" count=3\n");
  }
}

TEST_F(LoggerTest, ErrorLinesPutTheErrorFirstAndMessagesEndInOneLineBreak) {
  Options o;
  o.skip_headers = true;
  Configure(o, "logger_test");
  CLOG_ERRORS(base::Error::New("driver said no"), "error syncing PVC", {"key", "ns/a"});
  // This message brings its own line break and the one before does not, yet the expected text has
  // exactly one break after each.
  CLOG_ERROR("already ends in a break\n");
  EXPECT_EQ(Stderr(),
            "\"error syncing PVC\" err=\"driver said no\" key=\"ns/a\"\n"
            "already ends in a break\n");
}

// Counts how often a log argument is really computed. Counted returns the new total, so "v2 1" in
// the output also shows that this was the first evaluation.
int evaluations = 0;
int Counted() { return ++evaluations; }

TEST_F(LoggerTest, VerbosityAndVModule) {
  Options o;
  o.skip_headers = true;
  o.verbosity = 2;
  Configure(o, "logger_test");
  evaluations = 0;
  CLOG_V_INFO(2, "v2 %d", Counted());
  CLOG_V_INFO(3, "v3 %d", Counted());
  CLOG_V_INFOS(3, "v3s", {"n", Counted()});
  EXPECT_EQ(Stderr(), "v2 1\n");
  EXPECT_EQ(evaluations, 1) << "arguments of disabled lines are not evaluated";

  ClearStderr();
  // The "?" stands for the "e" of this file's base name, which gives this file level 5.
  // o.verbosity is still 2, so files that match no pattern stay at level 2, while other.cc gets 9.
  ASSERT_FALSE(ParseVModule("other=9,logger_t?st=5", &o.vmodule));
  Configure(o, "logger_test");
  CLOG_V_INFO(5, "v5 here");
  CLOG_V_INFO(6, "v6 here");
  EXPECT_TRUE(VEnabled(2, "/x/elsewhere.cc")) << "--v still applies to other files";
  EXPECT_FALSE(VEnabled(3, "/x/elsewhere.cc"));
  EXPECT_TRUE(VEnabled(9, "/x/other.cc"));
  EXPECT_EQ(Stderr(), "v5 here\n");

  // Reconfiguring drops the old patterns.
  Configure(Options{}, "logger_test");
  // Default options have verbosity 0 and no patterns, so level 0 is the highest level still
  // enabled, even for this file.
  EXPECT_FALSE(VEnabled(1, __FILE__));
  EXPECT_TRUE(VEnabled(0, __FILE__));
}

TEST_F(LoggerTest, BacktraceAtTheNamedLine) {
  Options o;
  o.skip_headers = true;
  // Names the line of the "traced" call, three lines further down. The distance must stay exactly
  // three, so nothing may be added or removed in between.
  int line = __LINE__ + 3;
  ASSERT_FALSE(ParseBacktraceAt("logger_test.cc:" + std::to_string(line), &o.log_backtrace_at));
  Configure(o, "logger_test");
  CLOG_INFO("traced");
  CLOG_INFO("not traced");
  std::vector<std::string> lines = Lines(Stderr());
  // Three is the minimum: the traced message, at least one stack frame, and the second message.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "traced");
  EXPECT_EQ(lines.back(), "not traced");
  // Skips the first and last lines, which are the two messages. What lies between them is the
  // trace, whose lines are indented by a tab.
  for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_THAT(lines[i], StartsWith("\t"));
  // The trace starts at the caller, not inside the logger.
  EXPECT_THAT(lines[1], Not(HasSubstr("corvane::log::")));
  // googletest runs the test body from this function, so a trace that walks up far enough must
  // contain it.
  EXPECT_THAT(Stderr(), HasSubstr("testing::Test::Run()"));
}

// Lines at or above the threshold go to standard error as well as to the files. In the last case
// the threshold alone would let only the fatal line through, so the other three show that
// alsologtostderr overrides it.
TEST_F(LoggerTest, FileLoggingNamesAndStderrThreshold) {
  struct {
    const char* name;
    bool alsologtostderr;
    Severity threshold;
    const char* want_stderr;
  } cases[] = {
      {"default threshold", false, Severity::kError, "E error\nF fatal-severity line\n"},
      {"threshold warning", false, Severity::kWarning,
       "W warning\nE error\nF fatal-severity line\n"},
      {"also to stderr", true, Severity::kFatal,
       "I info\nW warning\nE error\nF fatal-severity line\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearStderr();
    // Each case starts with an empty directory, so that lines from an earlier case cannot show up
    // in the files compared below.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Options o = FileOptions();
    o.skip_headers = true;
    o.alsologtostderr = c.alsologtostderr;
    o.stderrthreshold = c.threshold;
    // The program name is passed with a directory here, and the prefix check below shows that only
    // its base name goes into the file name.
    Configure(o, "/usr/bin/logger_test");
    CLOG_INFO("I info");
    CLOG_WARNING("W warning");
    CLOG_ERROR("E error");
    // A fatal-severity line without the exit, to see where it goes.
    PrintLine(Severity::kFatal, __FILE__, __LINE__, "F fatal-severity line");
    Flush();
    EXPECT_EQ(Stderr(), c.want_stderr);

    std::string info = internal::LogFilePathForTest(Severity::kInfo);
    std::string prefix =
        "logger_test." + internal::ShortHostname() + "." + internal::UserName() + ".log.INFO.";
    EXPECT_THAT(fs::path(info).filename().string(), StartsWith(prefix));
    EXPECT_THAT(info, testing::EndsWith("." + std::to_string(getpid())));
    EXPECT_EQ(fs::path(info).parent_path(), dir_);
    // A line goes to the file of its own severity and to those of the lower ones: the INFO file
    // holds all four lines, the ERROR file only the last two.
    EXPECT_EQ(ReadFile(info), "I info\nW warning\nE error\nF fatal-severity line\n");
    EXPECT_EQ(ReadFile(internal::LogFilePathForTest(Severity::kError)),
              "E error\nF fatal-severity line\n");
  }
}

// Each line is a little over 1000 bytes with its header, so 1100 of them exceed 1024 * 1024 bytes
// once and cause a single rotation to "one.log.1". The rotated file must be above 1,000,000 and
// below 1,048,576 bytes, and both files together must still hold all 1100 lines.
TEST_F(LoggerTest, LogFileMaxSizeIsInMegabytes) {
  Options o = FileOptions();
  o.log_file = (dir_ / "one.log").string();
  o.log_file_max_size = 1;
  Configure(o, "logger_test");
  std::string chunk(1000, 'x');
  for (int i = 0; i < 1100; ++i) CLOG_INFO("%s", chunk);
  Flush();
  ASSERT_TRUE(fs::exists(dir_ / "one.log.1"));
  EXPECT_LT(fs::file_size(dir_ / "one.log.1"), 1024u * 1024u);
  EXPECT_GT(fs::file_size(dir_ / "one.log.1"), 1000u * 1000u);
  EXPECT_EQ(Lines(ReadFile(dir_ / "one.log.1")).size() + Lines(ReadFile(dir_ / "one.log")).size(),
            1100u);
}

TEST_F(LoggerTest, UnwritableLogFilesFallBackToStderrWithOneErrorLine) {
  struct {
    const char* name;
    std::string log_dir;
    std::string log_file;
    std::string want_path;
  } cases[] = {
      {"log_dir", (dir_ / "missing" / "dir").string(), "", "/missing/dir/logger_test."},
      {"log_file", dir_.string(), (dir_ / "missing" / "x.log").string(), "/missing/x.log\""},
      // Writes fail later, as on a full disk: the lines still buffered come
      // to standard error after the error line.
      {"full disk", dir_.string(), "/dev/full", "write \"/dev/full\": No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearStderr();
    Options o = FileOptions();
    o.log_dir = c.log_dir;
    o.log_file = c.log_file;
    Configure(o, "logger_test");
    CLOG_INFO("first line");
    CLOG_INFO("second line");
    Flush();
    std::vector<std::string> lines = Lines(Stderr());
    // One error line plus the two messages. A fourth line would mean that the error was reported
    // again, and fewer that a message was lost.
    ASSERT_EQ(lines.size(), 3u) << Stderr();
    // The failing step differs by case: a missing directory fails on open, while /dev/full opens
    // normally and fails on write. The line is attributed to the logger's own source, not to the
    // caller.
    EXPECT_THAT(lines[0], ContainsRegex("^E.* logger:[0-9]+\\] Cannot write log files, logging to "
                                        "standard error instead: (open|write) \".*"));
    EXPECT_THAT(lines[0], HasSubstr(c.want_path));
    EXPECT_THAT(lines[1], HasSubstr("] first line"));
    EXPECT_THAT(lines[2], HasSubstr("] second line"));
  }
}

TEST_F(LoggerTest, LogFilesGoToTheTemporaryDirectoryWithoutLogDir) {
  const char* old = getenv("TMPDIR");
  // The value is copied because the pointer from getenv may become invalid once setenv changes the
  // variable.
  std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", dir_.c_str(), 1);
  Options o = FileOptions();
  o.log_dir = "";
  Configure(o, "logger_test");
  CLOG_WARNING("to the temporary directory");
  Flush();
  // Restored before the checks, since SetUp of later tests asks for the temporary directory too. A
  // variable that was not set is removed again, not left behind as an empty one.
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(fs::path(internal::LogFilePathForTest(Severity::kWarning)).parent_path(), dir_);
  // The same content is also found under a short fixed name made of program and severity, without
  // host, user or process id.
  EXPECT_THAT(ReadFile(dir_ / "logger_test.WARNING"), HasSubstr("] to the temporary directory\n"));
  // A warning is below the default threshold of kError, so any text here would be a stray line or
  // the error of a failed fallback.
  EXPECT_EQ(Stderr(), "");
}

TEST_F(LoggerTest, FilesAreFlushedPeriodically) {
  // Set before Configure, which starts the flushing thread. The test never calls Flush, so only
  // that thread can bring the line into the file.
  internal::SetFlushIntervalForTest(std::chrono::milliseconds(20));
  Options o = FileOptions();
  o.log_file = (dir_ / "periodic.log").string();
  Configure(o, "logger_test");
  CLOG_INFO("flushed without asking");
  fakes::Eventually([&] { return !ReadFile(dir_ / "periodic.log").empty(); });
  EXPECT_THAT(ReadFile(dir_ / "periodic.log"), HasSubstr("] flushed without asking\n"));
}

TEST_F(LoggerTest, ManyThreadsNeverTearLines) {
  Options o = FileOptions();
  o.alsologtostderr = true;
  Configure(o, "logger_test");
  // The pattern below accepts a single digit for the thread, so this must not exceed 10.
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long enough that a torn write would show.
      std::string pad(300 + t * 37, static_cast<char>('a' + t));
      // Every thread has its own letter and its own pad length, from 300 for thread 0 to 559 for
      // thread 7, so pieces of two lines joined together do not pass the checks.
      for (int i = 0; i < kLines; ++i) {
        CLOG_INFOS("tick", {"thread", t}, {"i", i}, {"pad", pad});
      }
    });
  }
  for (auto& th : threads) th.join();
  Flush();
  const std::regex line_re(
      R"re(I\d{4} \d\d:\d\d:\d\d\.\d{6} +\d+ logger_test:\d+\] "tick" thread=(\d) i=(\d+) pad="([a-z]+)")re");
  for (const std::string& text :
       {Stderr(), ReadFile(internal::LogFilePathForTest(Severity::kInfo))}) {
    // Collects the (thread, i) pairs found. 8 threads with 2000 lines each must give 16000
    // different pairs, so a lost line shows as a smaller set.
    std::set<std::pair<int, int>> seen;
    for (const std::string& line : Lines(text)) {
      std::smatch m;
      // regex_match must cover the whole line, so extra bytes before or after a correct line fail
      // as well.
      ASSERT_TRUE(std::regex_match(line, m, line_re)) << line.substr(0, 200);
      int t = std::stoi(m[1]);
      EXPECT_EQ(m[3].str(), std::string(300 + t * 37, static_cast<char>('a' + t)));
      seen.insert({t, std::stoi(m[2])});
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  }
}

class FatalTest : public LoggerTest {};

TEST_F(FatalTest, FatalWritesFlushesAndExits255) {
  // The statement runs in a forked child, which shares the open in-memory file behind stderr_.
  // That is why the parent can read the child's line afterwards.
  EXPECT_EXIT(CLOG_FATAL("POD_NAMESPACE environment variable is not set"),
              testing::ExitedWithCode(255), "");
  EXPECT_THAT(Stderr(), ContainsRegex("^F.* logger_test:[0-9]+\\] POD_NAMESPACE environment "
                                      "variable is not set\n$"));

  // With files, the buffered lines before it and the fatal line itself
  // reach the file before the exit.
  ClearStderr();
  fs::path file = dir_ / "fatal.log";
  // Configure is called inside the statement, so the log file is opened and written in the child
  // and the parent's logger keeps its settings.
  EXPECT_EXIT(
      {
        Options o = FileOptions();
        o.log_file = file.string();
        Configure(o, "logger_test");
        CLOG_INFO("before");
        CLOG_FATALS(base::Error::New("lost"), "giving up", {"k", 1});
      },
      testing::ExitedWithCode(255), "");
  std::vector<std::string> lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("] before"));
  EXPECT_THAT(lines[1], ContainsRegex("^F.*\\] \"giving up\" err=\"lost\" k=1$"));
  EXPECT_THAT(Stderr(), HasSubstr("\"giving up\" err=\"lost\" k=1\n"));
  // The info line is below the standard error threshold and goes only to the file, while the fatal
  // line reaches both.
  EXPECT_THAT(Stderr(), Not(HasSubstr("before")));
}

TEST_F(FatalTest, StuckLogFileDoesNotHoldTheExitBeyondTheLimit) {
  // A pipe that nobody reads stands for a stuck disk: writing blocks once
  // the pipe is full.
  fs::path fifo = dir_ / "stuck.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for writing normally waits for a reader, so this end has to exist first.
  // O_NONBLOCK lets the read end open at once although there is no writer yet.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        internal::SetExitFlushLimitForTest(std::chrono::milliseconds(300));
        Options o = FileOptions();
        o.log_file = fifo.string();
        Configure(o, "logger_test");
        std::string chunk(1000, 'x');
        for (int i = 0; i < 200; ++i) CLOG_INFO("%s", chunk);
        CLOG_FATAL("stuck");
      },
      testing::ExitedWithCode(255), "");
  // The limit is 300 ms. The wider bound leaves room for starting the child on a slow machine and
  // still catches an exit that waits for the pipe.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_THAT(Stderr(), HasSubstr("] stuck\n"));
  close(reader);
}

}  // namespace
}  // namespace corvane::log
