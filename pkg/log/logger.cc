// The process-wide logger: settings, the verbosity checks, writing lines to
// standard error and the log files, flushing, and the fatal exit.
//
// The hot path reads only atomics and an immutable snapshot of the settings.
// Snapshots replaced by Configure are kept (never freed) because a line
// being written on another thread may still read them; Configure runs once
// in production, a few times in tests.
#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/thread_name.h"
#include "pkg/log/file_sink.h"
#include "pkg/log/internal.h"
#include "pkg/log/line_format.h"
#include "pkg/log/log.h"
#include "pkg/log/options.h"
#include "pkg/log/vmodule.h"

namespace corvane::log {
namespace {

// Settings read for each line; immutable once published.
struct Settings {
  bool add_dir_header = false;
  bool skip_headers = false;
  bool logtostderr = true;
  bool alsologtostderr = false;
  int stderr_threshold = static_cast<int>(Severity::kError);
  std::string backtrace_file;
  int64_t backtrace_line = 0;
};

// Hot-path state, constant-initialised so that it is usable before main and
// after static destruction has begun.
constinit std::atomic<int32_t> g_verbosity{0};
constinit std::atomic<const internal::VModule*> g_vmodule{nullptr};
constinit std::atomic<const Settings*> g_settings{nullptr};
constinit std::atomic<bool> g_files_on{false};
constinit std::atomic<const base::Clock*> g_clock{nullptr};
constinit std::atomic<int> g_pid{0};
constinit std::atomic<int> g_stderr_fd{STDERR_FILENO};
// How often the files are flushed, and how long the last flush before exit
// may take; tests shorten them.
constinit std::atomic<int64_t> g_flush_interval_ms{5000};
constinit std::atomic<int64_t> g_exit_flush_limit_ms{10000};

std::chrono::milliseconds ExitFlushLimit() {
  return std::chrono::milliseconds(g_exit_flush_limit_ms.load(std::memory_order_relaxed));
}

const Settings& CurrentSettings() {
  static const Settings* defaults = new Settings();
  const Settings* s = g_settings.load(std::memory_order_acquire);
  return s != nullptr ? *s : *defaults;
}

const base::Clock& CurrentClock() {
  const base::Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : base::RealClock();
}

int Pid() {
  int pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<int>(::getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// State that is not on the hot path. Made once and never destroyed, so that
// threads still logging while the process exits find it intact.
struct Logger {
  base::Mutex stderr_mu;  // one line at a time on standard error

  base::Mutex files_mu;
  std::unique_ptr<internal::FileSink> files GUARDED_BY(files_mu);

  base::Mutex retired_mu;
  std::vector<std::unique_ptr<const Settings>> retired_settings GUARDED_BY(retired_mu);
  std::vector<std::unique_ptr<const internal::VModule>> retired_vmodules GUARDED_BY(retired_mu);

  std::once_flag flush_thread_started;
  base::Mutex flush_mu;
  base::CondVar flush_cv;  // wakes the flush thread when its interval changes
  std::once_flag exit_flush_registered;
  std::once_flag fatal_watchdog_armed;
};

Logger& TheLogger() {
  static Logger* logger = new Logger();
  return *logger;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A line goes out in one write under the mutex, so lines from many threads
// never tear or interleave.
void WriteStderr(std::string_view text) {
  Logger& lg = TheLogger();
  base::MutexLock lock(lg.stderr_mu);
  WriteAll(g_stderr_fd.load(std::memory_order_relaxed), text);
}

void PrintError(const char* file, int line, std::string_view message);

// Files whose sink failed, and the lines they could not take.
struct failedFiles {
  std::unique_ptr<internal::FileSink> sink;
  std::string unwritten;
};

// After the sink failed: takes the files away, so that every line after
// this goes to standard error.
failedFiles DropFiles(Logger& lg) REQUIRES(lg.files_mu) {
  failedFiles failed;
  failed.unwritten = lg.files->TakeUnwritten();
  g_files_on.store(false, std::memory_order_release);
  failed.sink = std::move(lg.files);
  return failed;
}

// Run without files_mu after DropFiles: reports the failure and sends what
// the files could not take to standard error. Returns true when that ends
// with `line`.
bool FallBackToStderr(failedFiles failed, const base::Error& err, std::string_view line = {}) {
  PrintError(__FILE__, __LINE__,
             "Cannot write log files, logging to standard error instead: " + err.message());
  if (!failed.unwritten.empty()) WriteStderr(failed.unwritten);
  // Closing writes out what the other files still buffer.
  failed.sink.reset();
  return !line.empty() && std::string_view(failed.unwritten).ends_with(line);
}

void FlushFiles(bool sync) {
  Logger& lg = TheLogger();
  base::MutexLock lock(lg.files_mu);
  if (lg.files == nullptr) return;
  if (base::Error err = lg.files->Flush(sync)) {
    failedFiles failed = DropFiles(lg);
    lock.Unlock();
    FallBackToStderr(std::move(failed), err);
  }
}

void Output(Severity severity, std::string_view text, std::chrono::system_clock::time_point now,
            const Settings& settings) {
  if (settings.logtostderr || !g_files_on.load(std::memory_order_acquire)) {
    WriteStderr(text);
    return;
  }
  bool to_stderr =
      settings.alsologtostderr || static_cast<int>(severity) >= settings.stderr_threshold;
  if (to_stderr) WriteStderr(text);
  Logger& lg = TheLogger();
  base::MutexLock lock(lg.files_mu);
  base::Error err;
  if (lg.files == nullptr) {
    lock.Unlock();
  } else if ((err = lg.files->Write(severity, text, now))) {
    failedFiles failed = DropFiles(lg);
    lock.Unlock();
    if (FallBackToStderr(std::move(failed), err, text)) return;
  } else {
    return;
  }
  if (!to_stderr) WriteStderr(text);
}

// Replaces a mangled name in one line of backtrace_symbols
// ("binary(_ZN3foo3barEv+0x1a) [0x4005d4]") by its readable form.
std::string Demangle(const char* symbol_line) {
  std::string text = symbol_line;
  size_t open = text.find('(');
  size_t plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status == 0 && readable != nullptr) text.replace(open + 1, mangled.size(), readable);
  std::free(readable);
  return text;
}

bool IsLoggerFrame(const std::string& frame) {
  size_t open = frame.find('(');
  if (open == std::string::npos) return false;
  std::string_view name = std::string_view(frame).substr(open + 1);
  if (name.rfind("void ", 0) == 0) name.remove_prefix(5);
  return name.rfind("corvane::log::", 0) == 0;
}

void AppendBacktrace(std::string* out) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  // The logger's own frames (this function, the print functions) tell the
  // reader nothing; the trace starts at the caller.
  int first = 1;
  while (symbols != nullptr && first < n && IsLoggerFrame(Demangle(symbols[first]))) ++first;
  for (int i = first; i < n; ++i) {
    out->push_back('\t');
    if (symbols != nullptr) {
      out->append(Demangle(symbols[i]));
    } else {
      char addr[32];
      std::snprintf(addr, sizeof addr, "[%p]", frames[i]);
      out->append(addr);
    }
    out->push_back('\n');
  }
  std::free(symbols);
}

// A fatal line must end the process even when writing or flushing it hangs
// (a stuck disk, a lock held by a stuck writer), so a watchdog is armed
// before the line is written.
void ArmFatalWatchdog() {
  std::call_once(TheLogger().fatal_watchdog_armed, [] {
    try {
      std::thread([] {
        base::SetThreadName("log-watchdog");
        std::this_thread::sleep_for(ExitFlushLimit());
        std::_Exit(255);
      }).detach();
    } catch (const std::system_error&) {
      // Without a thread the flush still has its own time limit.
    }
  });
}

template <typename AppendBody>
void Emit(Severity severity, const char* file, int line, AppendBody&& append_body) {
  if (severity == Severity::kFatal) ArmFatalWatchdog();
  const Settings& settings = CurrentSettings();
  auto now = CurrentClock().WallNow();
  std::string_view path = file != nullptr ? file : "";
  std::string text;
  text.reserve(256);
  if (!settings.skip_headers) {
    internal::AppendHeader(&text, severity, now, Pid(),
                           internal::HeaderFileName(path, settings.add_dir_header), line);
  }
  append_body(&text);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  if (settings.backtrace_line > 0 && line == settings.backtrace_line &&
      internal::BaseName(path) == settings.backtrace_file) {
    AppendBacktrace(&text);
  }
  Output(severity, text, now, settings);
}

void PrintError(const char* file, int line, std::string_view message) {
  Emit(Severity::kError, file, line, [&](std::string* out) { out->append(message); });
}

void FlushLoop() {
  base::SetThreadName("log-flush");
  Logger& lg = TheLogger();
  const base::Clock& clock = base::RealClock();
  base::MutexLock lock(lg.flush_mu);
  while (true) {
    int64_t interval = g_flush_interval_ms.load(std::memory_order_relaxed);
    auto until = clock.Now() + std::chrono::milliseconds(interval);
    while (clock.Now() < until && g_flush_interval_ms.load(std::memory_order_relaxed) == interval) {
      lg.flush_cv.WaitUntil(lg.flush_mu, clock, until);
    }
    lock.Unlock();
    FlushFiles(true);
    lock.Lock();
  }
}

void StartFlushThread() {
  std::call_once(TheLogger().flush_thread_started, [] {
    try {
      std::thread(FlushLoop).detach();
    } catch (const std::system_error&) {
      // Files are still written when their buffers fill and by Flush.
    }
  });
}

uint64_t MegabytesToBytes(uint64_t mb) {
  constexpr uint64_t kMB = 1024 * 1024;
  return mb > std::numeric_limits<uint64_t>::max() / kMB ? std::numeric_limits<uint64_t>::max()
                                                         : mb * kMB;
}

}  // namespace

bool VEnabled(int level, const char* file) {
  if (g_verbosity.load(std::memory_order_relaxed) >= level) return true;
  const internal::VModule* vmodule = g_vmodule.load(std::memory_order_acquire);
  return vmodule != nullptr && vmodule->CachedLevel(file) >= level;
}

void PrintLine(Severity severity, const char* file, int line, std::string_view message) {
  Emit(severity, file, line, [&](std::string* out) { out->append(message); });
}

void PrintStructured(Severity severity, const char* file, int line, const base::Error* err,
                     std::string_view message, std::initializer_list<KV> kvs) {
  Emit(severity, file, line,
       [&](std::string* out) { internal::AppendStructured(out, message, err, kvs); });
}

void Flush(std::chrono::nanoseconds limit) {
  // Standard error is unbuffered; only files hold lines back.
  if (!g_files_on.load(std::memory_order_acquire)) return;
  struct Done {
    base::Mutex mu;
    base::CondVar cv;
    bool done GUARDED_BY(mu) = false;
  };
  auto state = std::make_shared<Done>();
  try {
    // On a thread of its own, so that a stuck disk cannot hold the caller
    // beyond `limit`.
    std::thread([state] {
      base::SetThreadName("log-flush-now");
      FlushFiles(true);
      base::MutexLock lock(state->mu);
      state->done = true;
      state->cv.SignalAll();
    }).detach();
  } catch (const std::system_error&) {
    FlushFiles(true);
    return;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  base::MutexLock lock(state->mu);
  while (!state->done) {
    if (!state->cv.WaitUntil(state->mu, until)) break;
  }
}

void FlushAndExit(int status) {
  Flush(ExitFlushLimit());
  std::_Exit(status);
}

void Configure(const Options& options, std::string_view program_name) {
  Logger& lg = TheLogger();
  auto settings = std::make_unique<Settings>();
  settings->add_dir_header = options.add_dir_header;
  settings->skip_headers = options.skip_headers;
  settings->logtostderr = options.logtostderr;
  settings->alsologtostderr = options.alsologtostderr;
  settings->stderr_threshold = static_cast<int>(options.stderrthreshold);
  settings->backtrace_file = options.log_backtrace_at.file;
  settings->backtrace_line =
      options.log_backtrace_at.file.empty() ? 0 : options.log_backtrace_at.line;

  std::unique_ptr<const internal::VModule> vmodule;
  if (!options.vmodule.empty()) vmodule = std::make_unique<internal::VModule>(options.vmodule);

  std::unique_ptr<internal::FileSink> sink;
  if (!options.logtostderr) {
    internal::FileSinkConfig config;
    config.log_dir = options.log_dir;
    config.log_file = options.log_file;
    config.max_bytes = MegabytesToBytes(options.log_file_max_size);
    config.one_output = options.one_output;
    config.skip_log_headers = options.skip_log_headers;
    config.program = std::string(internal::BaseName(program_name));
    if (config.program.empty()) config.program = "corvane";
    config.host = internal::ShortHostname();
    config.user = internal::UserName();
    config.pid = Pid();
    sink = std::make_unique<internal::FileSink>(std::move(config));
  }

  std::unique_ptr<internal::FileSink> old_sink;
  {
    base::MutexLock lock(lg.files_mu);
    old_sink = std::move(lg.files);
    lg.files = std::move(sink);
    g_files_on.store(lg.files != nullptr, std::memory_order_release);
  }
  // Closing writes out what the old files still buffer.
  old_sink.reset();

  const Settings* old_settings = g_settings.exchange(settings.release(), std::memory_order_acq_rel);
  const internal::VModule* old_vmodule =
      g_vmodule.exchange(vmodule.release(), std::memory_order_acq_rel);
  g_verbosity.store(options.verbosity, std::memory_order_relaxed);
  {
    base::MutexLock lock(lg.retired_mu);
    if (old_settings != nullptr) lg.retired_settings.emplace_back(old_settings);
    if (old_vmodule != nullptr) lg.retired_vmodules.emplace_back(old_vmodule);
  }

  if (!options.logtostderr) {
    StartFlushThread();
    // Lines still buffered when the process exits normally are written out.
    std::call_once(lg.exit_flush_registered, [] { std::atexit([] { Flush(ExitFlushLimit()); }); });
  }
}

namespace internal {

void SetClockForTest(const base::Clock* clock) {
  g_clock.store(clock, std::memory_order_release);
  ResetTimeCache();
}

void SetFlushIntervalForTest(std::chrono::milliseconds interval) {
  Logger& lg = TheLogger();
  {
    base::MutexLock lock(lg.flush_mu);
    g_flush_interval_ms.store(interval.count() > 0 ? interval.count() : 5000);
  }
  lg.flush_cv.SignalAll();
}

void SetExitFlushLimitForTest(std::chrono::milliseconds limit) {
  g_exit_flush_limit_ms.store(limit.count() > 0 ? limit.count() : 10000);
}

void SetPidForTest(int pid) { g_pid.store(pid, std::memory_order_relaxed); }

void SetStderrForTest(int fd) {
  g_stderr_fd.store(fd >= 0 ? fd : STDERR_FILENO, std::memory_order_relaxed);
}

std::string LogFilePathForTest(Severity severity) {
  Logger& lg = TheLogger();
  base::MutexLock lock(lg.files_mu);
  return lg.files != nullptr ? lg.files->PathFor(severity) : std::string();
}

}  // namespace internal
}  // namespace corvane::log
