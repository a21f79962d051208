/*
 * Starts the simulator binary as a child process, waits for a file named ready in its folder, then
 * talks to it over HTTPS with libcurl. Start reads the URL, token and CA before it hands the
 * object out, since later calls depend on them. The object and admin calls go through Request down
 * to HttpsRequest, which uses a new curl handle per call and so shares no connection between
 * threads. WatchStream runs one long transfer on its own thread: the curl callback parses lines
 * into a queue under mu_, and Next takes them out on the caller's thread.
 */
#include "tools/apiserver-sim/sim_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "pkg/base/format.h"

namespace corvane::sim {

namespace {

using json = nlohmann::json;

// curl_global_init must not race with other curl use, so it runs once under call_once. Code that
// creates a curl handle here calls this first; new code must do so too.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Write callback of libcurl; `out` is the string given as CURLOPT_WRITEDATA. One answer may come
// in many pieces, so it appends. A return value other than size * n would make curl abort the
// transfer.
size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A file that cannot be opened reads as an empty string, without an error. Output() can thus be
// put into error messages even before sim.log exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// An environment variable that is set but empty counts as unset. The result goes to execv, which
// does not search PATH, so it must be a real path.
std::string BinaryPath() {
  if (const char* env = std::getenv("CORVANE_APISERVER_SIM"); env != nullptr && *env != '\0') {
    return env;
  }
  return CORVANE_APISERVER_SIM_BINARY;
}

}  // namespace

// With exceptions off, an empty or malformed body gives a discarded value, for which is_object()
// is false. Requests and WaitForWatches rely on that test instead of looking at the error.
json HttpResult::Json() const { return json::parse(body, nullptr, false); }

// `out` is set only on success. Once the SimProcess exists, an error return destroys it, and its
// destructor stops the child and cleans up the folder.
base::Error SimProcess::Start(const Options& options, std::unique_ptr<SimProcess>* out) {
  GlobalInit();
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp overwrites the X characters in place, so this must be a writable string; afterwards it
  // holds the real folder name.
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/apiserver-sim-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Error::New(
        base::Sprintf("cannot make a folder for the simulator: %s", strerror(errno)));
  }
  std::unique_ptr<SimProcess> sim(new SimProcess());
  sim->dir_ = pattern;

  std::string binary = BinaryPath();
  std::vector<std::string> args = {binary, "--dir=" + sim->dir_, "--port=0"};
  args.insert(args.end(), options.args.begin(), options.args.end());
  // The pointers lead into the strings of `args`, which must stay unchanged until execv. All of
  // this is built before the fork because allocating in the child could deadlock on a lock another
  // thread held.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log_path = sim->dir_ + "/sim.log";

  pid_t pid = ::fork();
  if (pid < 0) {
    return base::Error::New(base::Sprintf("cannot start the simulator: %s", strerror(errno)));
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the log cannot be opened, the child still runs, with the output streams it inherited.
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  sim->pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + options.ready_timeout;
  std::string ready = sim->dir_ + "/ready";
  // Looks every 10 ms. The child's exit is tested before the deadline, so a crash, or a failed
  // execv with its status 127, is reported at once with the log and not as a timeout.
  while (::access(ready.c_str(), R_OK) != 0) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child is reaped and its pid may be reused, so Stop() must not signal it any more.
      sim->pid_ = -1;
      return base::Error::New(
          base::Sprintf("the simulator %s ended before it was ready: %s", binary, sim->Output()));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Error::New(base::Sprintf("the simulator was not ready within %s: %s",
                                            base::FormatDuration(options.ready_timeout),
                                            sim->Output()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // These files are read once, without a retry, so the simulator has to write the token and the CA
  // before it makes the ready file visible.
  sim->url_ = Trimmed(ReadFile(ready));
  sim->token_ = Trimmed(ReadFile(sim->dir_ + "/token"));
  sim->ca_pem_ = ReadFile(sim->ca_file());
  *out = std::move(sim);
  return {};
}

// The child is stopped first so that it no longer writes into the folder being removed. The
// error_code form keeps remove_all from throwing out of a destructor.
SimProcess::~SimProcess() {
  Stop();
  if (!dir_.empty() && std::getenv("CORVANE_KEEP_SIM_DIR") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void SimProcess::Stop() {
  // Besides making a second call harmless, this keeps 0 and -1 away from kill, where they would
  // address whole sets of processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Gives the child 500 x 10 ms, about 5 seconds, to end after SIGTERM. SIGKILL cannot be caught,
  // so the waitpid after it may block.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string SimProcess::Output() const { return ReadFile(dir_ + "/sim.log"); }

HttpResult SimProcess::Request(const std::string& method, const std::string& path,
                               const std::string& body, const std::string& content_type) const {
  return RequestWithToken(token_, method, path, body, content_type);
}

HttpResult SimProcess::RequestWithToken(const std::string& token, const std::string& method,
                                        const std::string& path, const std::string& body,
                                        const std::string& content_type) const {
  // The path is joined on as it is, so it has to begin with a slash.
  return HttpsRequest(url_ + path, ca_file(), token, method, body, content_type);
}

HttpResult HttpsRequest(const std::string& url, const std::string& ca_file,
                        const std::string& token, const std::string& method,
                        const std::string& body, const std::string& content_type) {
  GlobalInit();
  HttpResult result;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    result.error = base::Error::New("curl_easy_init failed");
    return result;
  }
  struct curl_slist* headers = nullptr;
  std::string auth = "Authorization: Bearer " + token;
  if (!token.empty()) headers = curl_slist_append(headers, auth.c_str());
  std::string type = "Content-Type: " + content_type;
  if (!body.empty()) headers = curl_slist_append(headers, type.c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // POSTFIELDS alone would turn the request into a POST; CUSTOMREQUEST keeps the wanted method. A
  // POST, PUT or PATCH without a body still sends an explicit length of 0. curl does not copy the
  // data, so `body` must live until the transfer is over.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  CURLcode rc = curl_easy_perform(curl);
  // On failure the code stays 0, though the body may hold what arrived before the break.
  if (rc != CURLE_OK) {
    result.error = base::Error::New(
        base::Sprintf("%s %s: %s", method, url, std::string(curl_easy_strerror(rc))));
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.code);
    // The string belongs to the curl handle and has to be copied before the cleanup below.
    char* ct = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct);
    if (ct != nullptr) result.content_type = ct;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

base::Error SimProcess::Create(const std::string& collection_path, const json& object,
                               json* stored) const {
  HttpResult r = Request("POST", collection_path, object.dump());
  if (r.error) return r.error;
  // Only 201 counts as created; another 2xx answer is reported as an error, unlike in AdminCall,
  // where 204 / 100 = 2 passes.
  if (r.code != 201) {
    return base::Error::New(
        base::Sprintf("POST %s: status %d: %s", collection_path, static_cast<int>(r.code), r.body));
  }
  if (stored != nullptr) *stored = r.Json();
  return {};
}

base::Error SimProcess::AdminCall(const std::string& method, const std::string& path,
                                  const std::string& body) const {
  HttpResult r = Request(method, path, body);
  if (r.error) return r.error;
  if (r.code / 100 != 2) {
    return base::Error::New(
        base::Sprintf("%s %s: status %d: %s", method, path, static_cast<int>(r.code), r.body));
  }
  return {};
}

base::Error SimProcess::BulkCreate(const std::string& group, const std::string& resource,
                                   const std::string& ns, const json& tmpl, long count) const {
  json spec = {{"group", group},
               {"resource", resource},
               {"namespace", ns},
               {"count", count},
               {"template", tmpl}};
  return AdminCall("POST", "/sim/bulk", spec.dump());
}

base::Error SimProcess::AddFault(const json& fault) const {
  return AdminCall("POST", "/sim/faults", fault.dump());
}
base::Error SimProcess::ClearFaults() const { return AdminCall("DELETE", "/sim/faults"); }
base::Error SimProcess::CloseWatches(bool abrupt) const {
  return AdminCall("POST", abrupt ? "/sim/close-watches?abrupt=true" : "/sim/close-watches");
}
base::Error SimProcess::Compact() const { return AdminCall("POST", "/sim/compact"); }
base::Error SimProcess::ClearRequests() const { return AdminCall("DELETE", "/sim/requests"); }

// A failed request gives an empty list, the same as an empty log.
std::vector<json> SimProcess::Requests() const {
  std::vector<json> out;
  json j = Request("GET", "/sim/requests").Json();
  if (j.is_object() && j.contains("items")) {
    for (auto& item : j["items"]) out.push_back(item);
  }
  return out;
}

json SimProcess::Stats() const { return Request("GET", "/sim/stats").Json(); }

// Asks for the statistics every 20 ms. An unreadable answer counts as 0 open watches, and the
// count is tested before the deadline, so even a zero timeout gets one look.
base::Error SimProcess::WaitForWatches(const std::string& resource, int count,
                                       std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    json stats = Stats();
    int open = 0;
    if (stats.is_object() && stats["watches"].contains(resource)) {
      open = stats["watches"][resource].get<int>();
    }
    if (open >= count) return {};
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Error::New(
          base::Sprintf("%d watches of %s open, not %d", open, resource, count));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

WatchStream::WatchStream(const SimProcess& sim, const std::string& path) {
  GlobalInit();
  std::string url = sim.url() + path;
  std::string auth = "Authorization: Bearer " + sim.token();
  std::string ca = sim.ca_file();
  // The strings are copied into the thread, which therefore does not need `sim` after the
  // constructor. It does use `this`, which is why the destructor joins. No timeout is set, as a
  // watch may stay open for long.
  thread_ = std::thread([this, url, auth, ca] {
    CURL* curl = curl_easy_init();
    struct curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    // Turns on the progress callback. curl calls it even while no data flows, so stop_ can end a
    // silent watch.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    CURLcode rc = curl_easy_perform(curl);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    std::lock_guard<std::mutex> lock(mu_);
    code_ = code;
    ended_ = true;
    // A transfer that the destructor cut off itself does not count as broken.
    broken_ = rc != CURLE_OK && !stop_;
    cv_.notify_all();
  });
}

WatchStream::~WatchStream() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// Chunks need not end at line ends. From `{"a":1}\n{"b"` the first line is queued and `{"b"` waits
// in partial_ for the next chunk. Empty lines are skipped; a line that is not JSON is queued as a
// discarded value.
size_t WatchStream::OnData(char* data, size_t size, size_t n, void* self_ptr) {
  auto* self = static_cast<WatchStream*>(self_ptr);
  std::lock_guard<std::mutex> lock(self->mu_);
  if (self->code_ == 0) self->code_ = 200;
  self->partial_.append(data, size * n);
  size_t nl;
  while ((nl = self->partial_.find('\n')) != std::string::npos) {
    std::string line = self->partial_.substr(0, nl);
    self->partial_.erase(0, nl + 1);
    if (line.empty()) continue;
    self->lines_.push_back(json::parse(line, nullptr, false));
  }
  self->cv_.notify_all();
  return size * n;
}

// A nonzero result makes curl abort the transfer, which lets the destructor's join return.
int WatchStream::OnProgress(void* self_ptr, long, long, long, long) {
  return static_cast<WatchStream*>(self_ptr)->stop_ ? 1 : 0;
}

std::optional<json> WatchStream::Next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Also wakes when the stream ends, but lines still queued then are handed out first, one per
  // call.
  cv_.wait_for(lock, timeout, [&] { return !lines_.empty() || ended_; });
  if (lines_.empty()) return std::nullopt;
  json j = std::move(lines_.front());
  lines_.pop_front();
  return j;
}

bool WatchStream::Ended() {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_ && lines_.empty();
}

long WatchStream::code() {
  std::lock_guard<std::mutex> lock(mu_);
  return code_;
}

bool WatchStream::Broken() {
  std::lock_guard<std::mutex> lock(mu_);
  return broken_;
}

}  // namespace corvane::sim
