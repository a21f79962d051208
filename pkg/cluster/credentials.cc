/*
 * Supplies the credential for API requests from two kinds of source, each caching under its own
 * mutex. The token file source compares the file's stat data on each Get and reads the file again
 * when they differ. The exec source lets one caller at a time run the plugin: Get calls Run, which
 * has Execute start the process and collect its output, then checks the JSON and hands back a
 * credential with an optional expiry. The plugin runs with the mutex released, so callers are not
 * held up while the cached credential is valid. Invalidate only marks the cached state stale; the
 * next Get does the work.
 */
#include "pkg/cluster/credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/base/format.h"

// POSIX leaves this declaration to the program; Execute copies the variables into the plugin's
// environment.
extern char** environ;

namespace corvane::cluster {
namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Empty or all whitespace: without this return, substr would be given npos and throw.
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A replacement by rename changes the inode and a rewrite in place moves the modification time, so
// a new token of the same length is still noticed.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

// The file is not read here. haveSeen_ starts false, so the first Get tries it, and initialToken
// serves only until a read succeeds.
TokenFileSource::TokenFileSource(std::string path, std::string initialToken)
    : path_(std::move(path)), token_(std::move(initialToken)) {}

base::Error TokenFileSource::Get(Credential* out) {
  std::lock_guard<std::mutex> lock(mu_);
  struct stat st {};
  // The stat comes before the read: if the file is replaced in between, seen_ holds the older
  // data, so the next Get sees a difference and reads again. A failed stat skips the read and
  // leaves the last token in use.
  if (stat(path_.c_str(), &st) == 0 && (!haveSeen_ || !SameFile(st, seen_))) {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string token = Trim(ss.str());
    // A file caught in the middle of its replacement reads empty; keep the
    // last token then and look again next time.
    if (in && !token.empty()) {
      token_ = std::move(token);
      seen_ = st;
      haveSeen_ = true;
    }
  }
  if (token_.empty()) return base::Errorf("token file %s is unreadable or empty", path_);
  out->token = token_;
  return {};
}

void TokenFileSource::Invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  // token_ stays, so a Get that cannot read the file still returns the old token.
  haveSeen_ = false;  // read the file again even if it looks unchanged
}

// Works by position: 19 characters of date and time, an optional fraction, then Z or an offset
// that must end the string. *out is written only on success.
bool ParseRfc3339(std::string_view s, std::chrono::system_clock::time_point* out) {
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || sscanf(std::string(s.substr(0, 19)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y,
                              &mo, &d, &h, &mi, &se) != 6)
    return false;
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    // The fraction is dropped, not rounded: 10:20:30.9 counts as 10:20:30, so an expiry comes
    // early rather than late.
    ++pos;
    while (pos < s.size() && isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh = atoi(std::string(s.substr(pos + 1, 2)).c_str());
    int om = atoi(std::string(s.substr(pos + 4, 2)).c_str());
    // Local time runs ahead of UTC by the offset, so it is subtracted below: 12:20:30+02:00 gives
    // 7200 and ends as 10:20:30 UTC.
    offset = (s[pos] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0: 2024-03 becomes 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm reads the fields as UTC; mktime would apply the machine's time zone.
  time_t t = timegm(&tm);
  *out = std::chrono::system_clock::from_time_t(t - offset);
  return true;
}

ExecSource::ExecSource(ExecConfig config, std::string server, std::string caData,
                       base::Clock& clock, std::chrono::nanoseconds timeout)
    : config_(std::move(config)),
      server_(std::move(server)),
      caData_(std::move(caData)),
      clock_(clock),
      timeout_(timeout) {}

// Requests that meet an expired credential together share one plugin run: the first starts it, the
// others wait for its outcome. A run also starts once kRenewBefore or less is left, while the old
// credential can still serve if the run fails.
base::Error ExecSource::Get(Credential* out) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t seen = runs_;
  for (;;) {
    const auto now = clock_.WallNow();
    const bool valid = have_ && (!expiry_ || now < *expiry_);
    // During a renewal, a credential that has not expired is handed out without waiting.
    if (valid && (running_ || !expiry_ || now < *expiry_ - kRenewBefore)) {
      *out = cached_;
      return {};
    }
    if (!running_) break;
    // Another request runs the plugin; its outcome is ours too.
    ran_.wait(lock, [&] { return !running_; });
    if (runs_ == seen) continue;
    // Waiters share a failure too; if each tried again, they would run the plugin one after
    // another.
    if (lastErr_ && !(have_ && (!expiry_ || clock_.WallNow() < *expiry_))) return lastErr_;
    *out = cached_;
    return {};
  }
  // Set before the lock is released, so that a caller arriving meanwhile does not start a second
  // plugin.
  running_ = true;
  lock.unlock();
  Credential fresh;
  Expiry expiry;
  base::Error err = Run(&fresh, &expiry);
  lock.lock();
  running_ = false;
  ++runs_;
  lastErr_ = err;
  // A failure leaves cached_, expiry_ and have_ untouched; the fallback below relies on that.
  if (!err) {
    cached_ = fresh;
    expiry_ = expiry;
    have_ = true;
  }
  ran_.notify_all();
  if (err) {
    // Renewing early failed: the credential in hand still serves.
    if (have_ && (!expiry_ || clock_.WallNow() < *expiry_)) {
      *out = cached_;
      return {};
    }
    return err;
  }
  *out = std::move(fresh);
  return {};
}

void ExecSource::Invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  // This also rules out the fallback in Get, so if the next run fails, its error is returned.
  have_ = false;
}

// Starts the plugin, reads its standard output to the end, then waits for it to exit, all under
// one deadline.
base::Error ExecSource::Execute(std::string* output) {
  nlohmann::json info = {{"apiVersion", config_.apiVersion},
                         {"kind", "ExecCredential"},
                         {"spec", {{"interactive", false}}}};
  if (config_.provideClusterInfo) {
    info["spec"]["cluster"] = {{"server", server_}};
    if (!caData_.empty()) {
      // certificate-authority-data travels base64-encoded, as in a kubeconfig.
      static constexpr char kB64[] =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::string enc;
      size_t i = 0;
      for (; i + 2 < caData_.size(); i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
        // 5, 46, or "TWFu". The uint8_t casts stop a negative char from spreading its sign bits.
        uint32_t v =
            uint8_t(caData_[i]) << 16 | uint8_t(caData_[i + 1]) << 8 | uint8_t(caData_[i + 2]);
        enc += {kB64[v >> 18], kB64[v >> 12 & 63], kB64[v >> 6 & 63], kB64[v & 63]};
      }
      // One or two bytes left over are padded to four characters: "M" gives "TQ==" and "Ma" gives
      // "TWE=".
      if (i + 1 == caData_.size()) {
        uint32_t v = uint8_t(caData_[i]) << 16;
        enc += {kB64[v >> 18], kB64[v >> 12 & 63], '=', '='};
      } else if (i + 2 == caData_.size()) {
        uint32_t v = uint8_t(caData_[i]) << 16 | uint8_t(caData_[i + 1]) << 8;
        enc += {kB64[v >> 18], kB64[v >> 12 & 63], kB64[v >> 6 & 63], '='};
      }
      info["spec"]["cluster"]["certificate-authority-data"] = enc;
    }
  }

  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  for (const auto& [k, v] : config_.env) envStrings.push_back(k + "=" + v);
  envStrings.push_back("KUBERNETES_EXEC_INFO=" + info.dump());
  // Pointers are taken only once envStrings is complete, since growing the vector could move the
  // strings they point into.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = {config_.command};
  argStrings.insert(argStrings.end(), config_.args.begin(), config_.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps these two descriptors out of the plugin; the dup2 below gives it a copy as
  // descriptor 1, without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("exec plugin: pipe: %s", strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // A group of its own, so that a hung plugin is killed with whatever it
  // started (a shell's children hold the pipe open too).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, config_.command.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go, or read would never report end of file.
  close(fds[1]);
  // posix_spawnp returns the error number, hence strerror(rc) and not errno.
  if (rc != 0) {
    close(fds[0]);
    std::string hint = config_.installHint.empty() ? "" : "\n\n" + config_.installHint;
    return base::Errorf("exec plugin: cannot run %q: %s%s", config_.command, strerror(rc), hint);
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  auto msLeft = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // With 30 s left poll waits 1000 ms and the loop comes round again. Less than 1 ms left gives
    // 0, so a poll that returns 0 does not prove the deadline has passed; the loop checks the
    // clock itself.
    return int(std::clamp<int64_t>(left.count(), 0, 1000));
  };
  bool timedOut = false;
  char buf[4096];
  for (;;) {
    struct pollfd p = {fds[0], POLLIN, 0};
    int ready = poll(&p, 1, msLeft());
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        timedOut = true;
        break;
      }
      continue;
    }
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      output->append(buf, size_t(n));
      // Bounds the memory a runaway plugin can take: at most 1 MiB plus one buffer.
      if (output->size() > (1 << 20)) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fds[0]);
  // The plugin may close its output and still not end.
  int status = 0;
  for (;;) {
    if (timedOut) kill(-pid, SIGKILL);  // with whatever it started
    // waitpid has no timeout, so the exit is polled for with short sleeps until the deadline.
    // After the kill a blocking wait reaps the plugin.
    pid_t r = waitpid(pid, &status, timedOut ? 0 : WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0)
      return base::Errorf("exec plugin: %q: waiting for it: %s", config_.command, strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (timedOut)
    return base::Errorf("exec plugin: %q did not finish within %s and was killed", config_.command,
                        base::FormatDuration(timeout_));
  // Death by a signal is reported the way shells do it: SIGTERM, 15, becomes 143.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::Errorf("exec plugin: %q failed with exit status %d", config_.command,
                        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return {};
}

// *out may be partly filled when an error is returned; Get passes a local and copies it only on
// success.
base::Error ExecSource::Run(Credential* out, Expiry* expiry) {
  std::string output;
  if (auto err = Execute(&output)) return err;

  // The output holds the secret: errors below describe its shape only.
  nlohmann::json cred = nlohmann::json::parse(output, nullptr, false);
  if (cred.is_discarded() || !cred.is_object())
    return base::Errorf("exec plugin: %q printed no JSON ExecCredential", config_.command);
  // Fields of another type read as missing.
  auto text = [](const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text(cred, "kind") != "ExecCredential")
    return base::Errorf("exec plugin: %q printed kind %q, want ExecCredential", config_.command,
                        text(cred, "kind"));
  if (text(cred, "apiVersion") != config_.apiVersion)
    return base::Errorf("exec plugin: %q printed apiVersion %q, want %q", config_.command,
                        text(cred, "apiVersion"), config_.apiVersion);
  auto st = cred.find("status");
  if (st == cred.end() || !st->is_object())
    return base::Errorf("exec plugin: %q printed an ExecCredential without status",
                        config_.command);
  out->token = text(*st, "token");
  out->certData = text(*st, "clientCertificateData");
  out->keyData = text(*st, "clientKeyData");
  if (out->certData.empty() != out->keyData.empty())
    return base::Errorf(
        "exec plugin: %q printed a client certificate without its key or the other way round",
        config_.command);
  if (out->token.empty() && out->certData.empty())
    return base::Errorf("exec plugin: %q printed neither a token nor a client certificate",
                        config_.command);
  // An empty expiry makes Get reuse the credential until Invalidate.
  expiry->reset();
  if (std::string exp = text(*st, "expirationTimestamp"); !exp.empty()) {
    std::chrono::system_clock::time_point t;
    if (!ParseRfc3339(exp, &t))
      return base::Errorf("exec plugin: %q printed a malformed expirationTimestamp %q",
                          config_.command, exp);
    *expiry = t;
  }
  return {};
}

}  // namespace corvane::cluster
