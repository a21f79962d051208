/*
 * Runs a real FileSink in a fresh temporary directory and compares the files, links and text it
 * leaves there. The fixture fixes the time zone and the parts of the file name, and times come
 * from Utc instead of the clock, so names can be written out in full. Several cases let the sink
 * go out of scope before reading, because its destructor writes out lines that are still buffered.
 */
#include "pkg/log/file_sink.h"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::log::internal {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

// A moment on 4 March 2026; tm_mon counts from 0, so 2 is March. timegm reads the fields as UTC,
// which agrees with the local time in file names because SetUp sets TZ to UTC.
std::chrono::system_clock::time_point Utc(int hour, int min, int sec) {
  struct tm tm {};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of a file that are log lines (not the descriptive header lines).
std::vector<std::string> LogLines(const fs::path& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    // Header lines such as "Log file created at:" have no space after the L and are left out.
    if (line.rfind("L ", 0) == 0) out.push_back(line);
  }
  return out;
}

class FileSinkTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ; localtime_r need not do so by itself.
    tzset();
    std::string templ = (fs::temp_directory_path() / "corvane-log-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  FileSinkConfig Config() {
    FileSinkConfig c;
    c.log_dir = dir_.string();
    c.program = "prog";
    c.host = "node1";
    c.user = "alice";
    c.pid = 77;
    return c;
  }

  std::vector<std::string> DirEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // Directory order is unspecified. Sorted, capitals come before small letters, so prog.WARNING
    // precedes prog.node1.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(FileSinkTest, FileNameFormat) {
  EXPECT_EQ(LogFileName(Config(), "WARNING", Utc(7, 8, 9)),
            "prog.node1.alice.log.WARNING.20260304-070809.77");
}

// The info line at 01:00:00 creates INFO alone. The error line a second later creates ERROR and
// WARNING and joins INFO. The warning at 01:00:02 finds its files open, so no name carries 010002.
TEST_F(FileSinkTest, PerSeverityFilesReceiveTheirLinesAndThoseAbove) {
  {
    FileSink sink(Config());
    ASSERT_FALSE(sink.Write(Severity::kInfo, "L info\n", Utc(1, 0, 0)));
    ASSERT_FALSE(sink.Write(Severity::kError, "L error\n", Utc(1, 0, 1)));
    ASSERT_FALSE(sink.Write(Severity::kWarning, "L warning\n", Utc(1, 0, 2)));
  }
  std::string info = "prog.node1.alice.log.INFO.20260304-010000.77";
  std::string warning = "prog.node1.alice.log.WARNING.20260304-010001.77";
  std::string error = "prog.node1.alice.log.ERROR.20260304-010001.77";
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"prog.ERROR", "prog.INFO", "prog.WARNING",
                                                     error, info, warning}));
  EXPECT_EQ(LogLines(dir_ / info), (std::vector<std::string>{"L info", "L error", "L warning"}));
  EXPECT_EQ(LogLines(dir_ / warning), (std::vector<std::string>{"L error", "L warning"}));
  EXPECT_EQ(LogLines(dir_ / error), (std::vector<std::string>{"L error"}));
  EXPECT_EQ(fs::read_symlink(dir_ / "prog.INFO"), info);
  EXPECT_EQ(fs::read_symlink(dir_ / "prog.ERROR"), error);

  std::string text = ReadFile(dir_ / info);
  EXPECT_THAT(text, StartsWith("Log file created at: 2026/03/04 01:00:00\n"
                               "Running on machine: node1\n"
                               "Binary: prog, built with "));
  EXPECT_THAT(text, HasSubstr("\nLog line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid "
                              "file:line] msg\nL info\n"));
}

// Without one_output the fatal line would also land in the files of the lower severities, INFO
// among them.
TEST_F(FileSinkTest, OneOutputWritesOnlyTheLinesOwnSeverity) {
  FileSinkConfig c = Config();
  c.one_output = true;
  c.skip_log_headers = true;
  {
    FileSink sink(c);
    ASSERT_FALSE(sink.Write(Severity::kInfo, "L info\n", Utc(1, 0, 0)));
    ASSERT_FALSE(sink.Write(Severity::kFatal, "L fatal\n", Utc(1, 0, 0)));
  }
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{
                              "prog.FATAL", "prog.INFO",
                              "prog.node1.alice.log.FATAL.20260304-010000.77",
                              "prog.node1.alice.log.INFO.20260304-010000.77"}));
  EXPECT_EQ(ReadFile(dir_ / "prog.INFO"), "L info\n");
  EXPECT_EQ(ReadFile(dir_ / "prog.FATAL"), "L fatal\n");
}

TEST_F(FileSinkTest, LinesStayBufferedUntilFlush) {
  FileSinkConfig c = Config();
  c.skip_log_headers = true;
  FileSink sink(c);
  ASSERT_FALSE(sink.Write(Severity::kInfo, "L one\n", Utc(1, 0, 0)));
  // The file exists from the first Write on, but its line is still in memory.
  EXPECT_EQ(ReadFile(sink.PathFor(Severity::kInfo)), "");
  ASSERT_FALSE(sink.Flush(true));
  EXPECT_EQ(ReadFile(sink.PathFor(Severity::kInfo)), "L one\n");

  // A full buffer is written out without waiting for a flush.
  std::string big(FileSink::kBufferSize, 'x');
  big.back() = '\n';
  // The flush emptied the buffer, so these kBufferSize bytes alone reach the threshold. The file
  // then holds them after the 6 bytes of the first line.
  ASSERT_FALSE(sink.Write(Severity::kInfo, big, Utc(1, 0, 0)));
  EXPECT_EQ(fs::file_size(sink.PathFor(Severity::kInfo)), 6 + big.size());
}

// Each line takes 9 bytes with its line break. Four make 36 and a fifth would make 45, past the
// limit of 40, so ten lines split into files of 4, 4 and 2.
TEST_F(FileSinkTest, RotationStartsNewFilesAndLosesNoLine) {
  FileSinkConfig c = Config();
  c.max_bytes = 40;
  c.skip_log_headers = true;
  std::vector<std::string> written;
  {
    FileSink sink(c);
    // All in the same second: new files must not overwrite earlier ones.
    for (int i = 0; i < 10; ++i) {
      written.push_back("L line " + std::to_string(i));
      ASSERT_FALSE(sink.Write(Severity::kInfo, written.back() + "\n", Utc(2, 0, 0)));
    }
  }
  std::string base = "prog.node1.alice.log.INFO.20260304-020000.77";
  std::vector<std::string> all;
  std::vector<std::string> names = DirEntries();
  ASSERT_GE(names.size(), 4u);
  // base, base.1, base.2, ... in the order they were made.
  for (size_t n = 0;; ++n) {
    fs::path p = dir_ / (n == 0 ? base : base + "." + std::to_string(n));
    if (!fs::exists(p)) break;
    // Strictly below: a line that would bring the file exactly to the limit already starts a new
    // one.
    EXPECT_LT(fs::file_size(p), c.max_bytes) << p;
    for (const std::string& line : LogLines(p)) all.push_back(line);
  }
  EXPECT_EQ(all, written);
  EXPECT_EQ(LogLines(dir_ / "prog.INFO"), (std::vector<std::string>{"L line 8", "L line 9"}));
}

// The first line, 31 bytes, meets no size check because its file is just being opened. For the
// second, 31 + 20 exceeds 10, so a new file is made, named by the later second.
TEST_F(FileSinkTest, LineLongerThanTheLimitIsStillWritten) {
  FileSinkConfig c = Config();
  c.max_bytes = 10;
  c.skip_log_headers = true;
  {
    FileSink sink(c);
    ASSERT_FALSE(sink.Write(Severity::kInfo, "L a line longer than ten bytes\n", Utc(3, 0, 0)));
    ASSERT_FALSE(sink.Write(Severity::kInfo, "L another long line\n", Utc(3, 0, 1)));
  }
  EXPECT_EQ(LogLines(dir_ / "prog.node1.alice.log.INFO.20260304-030000.77"),
            (std::vector<std::string>{"L a line longer than ten bytes"}));
  EXPECT_EQ(LogLines(dir_ / "prog.node1.alice.log.INFO.20260304-030001.77"),
            (std::vector<std::string>{"L another long line"}));
}

// The file starts with 14 bytes, and the error and info lines bring it to 29. The warning line has
// 33, and 62 passes the limit of 60, so the file is renamed before that line is stored.
TEST_F(FileSinkTest, SingleLogFileTakesEveryLineOnceAndKeepsThePreviousOnRotation) {
  FileSinkConfig c = Config();
  c.log_file = (dir_ / "corvane.log").string();
  c.skip_log_headers = true;
  {
    std::ofstream(c.log_file) << "L from before\n";
  }
  c.max_bytes = 60;
  {
    FileSink sink(c);
    ASSERT_FALSE(sink.Write(Severity::kError, "L error\n", Utc(1, 0, 0)));
    ASSERT_FALSE(sink.Write(Severity::kInfo, "L info\n", Utc(1, 0, 0)));
    // No warning has been written yet; with log_file set the severities share one path.
    EXPECT_EQ(sink.PathFor(Severity::kWarning), c.log_file);
    // The next line would reach the limit: the file is replaced and its
    // content kept under the name with ".1".
    ASSERT_FALSE(sink.Write(Severity::kWarning, std::string("L ") + std::string(30, 'w') + "\n",
                            Utc(1, 0, 0)));
  }
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"corvane.log", "corvane.log.1"}));
  EXPECT_EQ(ReadFile(dir_ / "corvane.log.1"), "L from before\nL error\nL info\n");
  EXPECT_EQ(ReadFile(dir_ / "corvane.log"), "L " + std::string(30, 'w') + "\n");
}

// The sink does not create the directory. The failure is not EEXIST, so no further names are
// tried.
TEST_F(FileSinkTest, UnwritableDirectoryIsAnError) {
  FileSinkConfig c = Config();
  c.log_dir = (dir_ / "missing").string();
  FileSink sink(c);
  base::Error err = sink.Write(Severity::kInfo, "L x\n", Utc(1, 0, 0));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("open \"" + c.log_dir + "/prog.node1.alice.log.INFO."));
  EXPECT_THAT(err.message(), HasSubstr("No such file or directory"));
}

TEST_F(FileSinkTest, FailedWriteHandsBackTheUnwrittenLines) {
  FileSinkConfig c = Config();
  c.skip_log_headers = true;
  FileSink sink(c);
  // Opens the file but leaves the line in the buffer, for the flush below to fail on.
  ASSERT_FALSE(sink.Write(Severity::kInfo, "L kept\n", Utc(1, 0, 0)));
  // Make the file's descriptor refuse writes: /dev/full fails every write
  // with ENOSPC, like a full disk.
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  // The sink's descriptor is the lowest one opened after stdio and the
  // test runner's; find it through /proc.
  std::string path = sink.PathFor(Severity::kInfo);
  int target = -1;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) target = std::stoi(e.path().filename());
  }
  ASSERT_GE(target, 0);
  // dup2 puts /dev/full behind the descriptor number the sink already holds; closing full leaves
  // that copy open.
  ASSERT_EQ(dup2(full, target), target);
  close(full);
  base::Error err = sink.Flush(false);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("No space left on device"));
  EXPECT_EQ(sink.TakeUnwritten(), "L kept\n");
  // The first call emptied the buffer and forgot the failed file.
  EXPECT_EQ(sink.TakeUnwritten(), "");
}

}  // namespace
}  // namespace corvane::log::internal
