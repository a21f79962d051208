/*
 * Collects log lines in one memory buffer per file and writes a buffer out when it is full, when
 * its file is replaced, or on Flush. Write picks the files for a severity and calls Append for
 * each, which opens the file at its first line, replaces it when the line would bring it to
 * max_bytes, and then buffers the line. A failed WriteOut keeps the unwritten bytes and notes the
 * file in failed_, from which TakeUnwritten hands them to the caller.
 */
#include "pkg/log/file_sink.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pkg/base/format.h"
#include "pkg/log/options.h"

namespace corvane::log::internal {
namespace {

struct tm LocalTime(std::chrono::system_clock::time_point when) {
  time_t t = std::chrono::system_clock::to_time_t(when);
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

base::Error SystemError(std::string_view op, const std::string& path, int err) {
  return base::Error::New(std::string(op) + " " + base::Quote(path) + ": " + std::strerror(err));
}

std::string_view Architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

// tm_year counts from 1900 and tm_mon from 0, so 126 and 2 print as 202603. The stamp has whole
// seconds, so two files opened within one second get the same name here; OpenSeverityFile tells
// them apart.
std::string LogFileName(const FileSinkConfig& config, std::string_view severity_name,
                        std::chrono::system_clock::time_point when) {
  struct tm tm = LocalTime(when);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return config.program + "." + config.host + "." + config.user + ".log." +
         std::string(severity_name) + "." + stamp + "." + std::to_string(config.pid);
}

std::string ShortHostname() {
  char buf[256] = {};
  // A cut-off name may come without a terminator; the last byte of the zeroed buffer is held back
  // to supply it.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknownhost";
  std::string host = buf;
  size_t dot = host.find('.');
  if (dot != std::string::npos) host.resize(dot);
  return host;
}

std::string UserName() {
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  // A missing user entry can also return 0, with result left null, so both are checked.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr &&
      result->pw_name != nullptr && result->pw_name[0] != '\0') {
    return result->pw_name;
  }
  return "unknownuser";
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

// dir_ reads config_ because the parameter has been moved from; config_ must therefore stay
// declared before dir_.
FileSink::FileSink(FileSinkConfig config)
    : config_(std::move(config)), dir_(config_.log_dir.empty() ? TempDir() : config_.log_dir) {}

// Flush comes first because Close does not write the buffer.
FileSink::~FileSink() {
  Flush(false);
  for (File& f : files_) Close(f);
}

FileSink::File& FileSink::FileFor(int severity) {
  return config_.log_file.empty() ? files_[severity] : files_[0];
}

std::string FileSink::PathFor(Severity severity) const {
  int s = static_cast<int>(severity);
  return config_.log_file.empty() ? files_[s].path : files_[0].path;
}

base::Error FileSink::Write(Severity severity, std::string_view line,
                           std::chrono::system_clock::time_point now) {
  int s = static_cast<int>(severity);
  if (s < 0) s = 0;
  if (s > 3) s = 3;
  // With a single file every line is written once; the fan-out to lower
  // severities only makes sense with one file per severity.
  if (!config_.log_file.empty() || config_.one_output) return Append(s, line, now);
  // An error line goes to the ERROR, WARNING and INFO files in that order; the first failure ends
  // the loop, so the files below it do not get the line.
  for (int i = s; i >= 0; --i) {
    if (base::Error err = Append(i, line, now)) return err;
  }
  return {};
}

base::Error FileSink::Append(int severity, std::string_view line,
                             std::chrono::system_clock::time_point now) {
  // size counts file and buffer together: with max_bytes 40 and 36 bytes held, a 9-byte line makes
  // 45 and goes to a new file. The check is not repeated there, so a line longer than the limit is
  // still stored.
  File& f = FileFor(severity);
  if (f.fd < 0) {
    if (base::Error err = Open(severity, now, true)) return err;
  } else if (config_.max_bytes > 0 && f.has_lines && f.size + line.size() >= config_.max_bytes) {
    // The buffer outlives the descriptor, so old lines left in it would end up in the new file.
    if (base::Error err = WriteOut(f)) return err;
    Close(f);
    if (base::Error err = Open(severity, now, false)) return err;
  }
  f.buffer.append(line);
  f.size += line.size();
  f.has_lines = true;
  if (f.buffer.size() >= kBufferSize) return WriteOut(f);
  return {};
}

base::Error FileSink::Open(int severity, std::chrono::system_clock::time_point now, bool startup) {
  File& f = FileFor(severity);
  base::Error err = config_.log_file.empty() ? OpenSeverityFile(f, severity, now)
                                             : OpenSingleFile(f, startup);
  if (err) return err;
  f.has_lines = false;
  if (!config_.skip_log_headers) {
    std::string header = HeaderLines(now);
    f.buffer.append(header);
    f.size += header.size();
  }
  return {};
}

base::Error FileSink::OpenSeverityFile(File& f, int severity,
                                       std::chrono::system_clock::time_point now) {
  std::string_view tag = SeverityName(static_cast<Severity>(severity));
  std::string name = LogFileName(config_, tag, now);
  // A file replaced within the same second would get the name of the file
  // it replaces; a numbered name keeps the earlier one instead of
  // truncating it.
  std::string chosen = name;
  int fd = -1;
  for (int n = 1;; ++n) {
    std::string path = dir_ + "/" + chosen;
    // O_EXCL makes a taken name fail with EEXIST, which leads on to name.1, name.2 and so on up to
    // name.1000; other errors end the search at once.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      f.path = path;
      break;
    }
    if (errno != EEXIST || n > 1000) return SystemError("open", path, errno);
    chosen = name + "." + std::to_string(n);
  }
  f.fd = fd;
  f.size = 0;
  // The link to the newest file of each severity; failing to make it costs
  // the reader a lookup, not a line, so errors are ignored.
  std::string link = dir_ + "/" + config_.program + "." + std::string(tag);
  ::unlink(link.c_str());
  // The target is a bare file name, resolved in the link's own directory. symlink does not replace
  // an existing link, hence the unlink before it.
  if (::symlink(chosen.c_str(), link.c_str()) != 0) {
    // Ignored on purpose, see above.
  }
  return {};
}

base::Error FileSink::OpenSingleFile(File& f, bool startup) {
  const std::string& path = config_.log_file;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (startup) {
    // A restarted process continues the file it wrote before.
    flags |= O_APPEND;
  } else {
    // The full file is kept under a second name while the new one grows,
    // so that replacing it never throws away the latest lines.
    std::string previous = path + ".1";
    // ENOENT is accepted: there is nothing to keep, and open creates the file.
    if (::rename(path.c_str(), previous.c_str()) != 0 && errno != ENOENT) {
      return SystemError("rename", path, errno);
    }
    flags |= O_TRUNC;
  }
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return SystemError("open", path, errno);
  struct stat st {};
  // Earlier content of a continued file counts towards max_bytes.
  f.size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  f.fd = fd;
  f.path = path;
  return {};
}

std::string FileSink::HeaderLines(std::chrono::system_clock::time_point now) const {
  struct tm tm = LocalTime(now);
  char created[64];
  std::snprintf(created, sizeof created, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out;
  out += "Log file created at: ";
  out += created;
  out += "\nRunning on machine: " + config_.host + "\n";
  out += "Binary: " + config_.program + ", built with ";
#if defined(__clang__)
  // Clang also defines __GNUC__, so it has to be tested first.
  out += "Clang " __clang_version__;
#elif defined(__GNUC__)
  out += "GCC " __VERSION__;
#else
  out += "an unknown compiler";
#endif
  out += " for linux/" + std::string(Architecture()) + "\n";
  out += "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
  return out;
}

base::Error FileSink::WriteOut(File& f) {
  size_t done = 0;
  while (done < f.buffer.size()) {
    ssize_t n = ::write(f.fd, f.buffer.data() + done, f.buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before later calls can change it. Bytes already written are dropped from
      // the buffer, so 4 of 10 written leaves 6 for TakeUnwritten.
      int err = errno;
      f.buffer.erase(0, done);
      failed_ = &f;
      return SystemError("write", f.path, err);
    }
    done += static_cast<size_t>(n);
  }
  f.buffer.clear();
  return {};
}

base::Error FileSink::Flush(bool sync) {
  base::Error first;
  for (File& f : files_) {
    if (f.fd < 0) continue;
    base::Error err = WriteOut(f);
    // fsync gives EINVAL for files that cannot be synced, such as a pipe; that does not count as a
    // failure.
    if (!err && sync && ::fsync(f.fd) != 0 && errno != EINVAL) {
      err = SystemError("sync", f.path, errno);
    }
    if (err && !first) first = err;
  }
  return first;
}

// Resetting failed_ makes a second call return an empty string until another write fails.
std::string FileSink::TakeUnwritten() {
  if (failed_ == nullptr) return {};
  std::string out = std::move(failed_->buffer);
  failed_->buffer.clear();
  failed_ = nullptr;
  return out;
}

// With fd at -1 the next Append opens a file; path stays, so PathFor still names the last one.
void FileSink::Close(File& f) {
  if (f.fd >= 0) ::close(f.fd);
  f.fd = -1;
}

}  // namespace corvane::log::internal
