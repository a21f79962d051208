/*
 * Sets up and drives benchmarks against a Kubernetes API server. Object creation, annotation and
 * Lease renewal go through one blocking HTTP helper, and most callers pass its answer to a status
 * check that turns an unexpected code into an error. A rig starts the driver, a reader of its
 * record file, a Lease renewal thread and corvane, in that order, and tears them down itself. The
 * reader and the renewal thread each loop until a stop flag, guarded by their object's mutex, is
 * set and a condition variable wakes them.
 */
#include "bench/lib/real_server.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/base/rfc3339.h"

namespace corvane::benchreal {

namespace {

// libcurl may call this several times for one response, so it appends. Returning any count other
// than the bytes received would make the transfer fail.
size_t Append(char* data, size_t size, size_t n, void* body) {
  static_cast<std::string*>(body)->append(data, size * n);
  return size * n;
}

// The transport error is checked first, because the code is still 0 then and would hide the real
// cause. Callers list several codes when more than one outcome is fine, such as 409 for an object
// that already exists.
base::Error Expect(const Answer& a, std::initializer_list<long> codes, const std::string& what) {
  if (a.error) return base::Errorf("%s: %s", what, a.error.message());
  if (std::find(codes.begin(), codes.end(), a.code) == codes.end()) {
    return base::Errorf("%s: %d %s", what, a.code, a.body.substr(0, 300));
  }
  return {};
}

}  // namespace

int Server::port() const { return std::atoi(url.substr(url.rfind(':') + 1).c_str()); }

base::Error Server::FromEnv(Server* out) {
  const char* url = std::getenv("KUBE_SERVER");
  const char* ca = std::getenv("KUBE_CA");
  const char* token = std::getenv("KUBE_ADMIN_TOKEN");
  // Only an unset variable fails here; one set to an empty string passes. On failure the output is
  // left untouched.
  if (!url || !ca || !token) {
    return base::Errorf(
        "KUBE_SERVER, KUBE_CA and KUBE_ADMIN_TOKEN must be set "
        "(eval \"$(scripts/controlplane env DIR)\")");
  }
  *out = {url, ca, token};
  return {};
}

// Each call uses its own curl handle, so threads share no connection state. The body, the header
// list and the answer's buffer must stay alive until the transfer ends, as curl keeps pointers to
// them.
Answer Request(const Server& server, const std::string& method, const std::string& path,
               const std::string& body, const std::string& contentType) {
  Answer a;
  CURL* h = curl_easy_init();
  std::string auth = "Authorization: Bearer " + server.token;
  std::string type = "Content-Type: " + contentType;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, type.c_str());
  std::string url = server.url + path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, server.ca.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  // POSTFIELDS alone would make the request a POST; CUSTOMREQUEST keeps the caller's verb, such as
  // PATCH. Skipping it for an empty body leaves a GET without one.
  if (!body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  // Keeps curl from using signals for timeouts, which is needed because requests run on several
  // threads at once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(h);
  // An HTTP error status still counts as CURLE_OK, so a 404 arrives as code 404 with no error set.
  // Callers have to check both fields.
  if (rc != CURLE_OK) {
    a.error = base::Errorf("%s %s: %s", method, path, curl_easy_strerror(rc));
  } else {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.code);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return a;
}

// 409 means the namespace is already there and counts as success, so repeated runs can share it.
base::Error EnsureNamespace(const Server& server, const std::string& ns) {
  json body = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
  return Expect(Request(server, "POST", "/api/v1/namespaces", body.dump()), {201, 409},
                "create namespace " + ns);
}

// The claim has to come first, because the volume's claimRef needs the uid the server gives it.
// The statuses are patched separately, since the server ignores a status sent on create. Only 201
// is accepted for both objects, so existing names fail, and a failure midway leaves behind what
// was already created.
base::Error CreateBoundPair(const Server& server, const std::string& ns, const std::string& pvc,
                            const std::string& pv, const std::string& handle) {
  json claim = {
      {"apiVersion", "v1"},
      {"kind", "PersistentVolumeClaim"},
      {"metadata",
       {{"name", pvc},
        {"namespace", ns},
        {"annotations",
         {{"pv.kubernetes.io/bind-completed", "yes"},
          {"pv.kubernetes.io/bound-by-controller", "yes"},
          {"volume.kubernetes.io/storage-provisioner", kDriverName}}}}},
      {"spec",
       {{"accessModes", {"ReadWriteOnce"}},
        {"resources", {{"requests", {{"storage", "10Gi"}}}}},
        {"storageClassName", "fast-ssd"},
        {"volumeName", pv}}}};
  Answer created = Request(server, "POST", "/api/v1/namespaces/" + ns + "/persistentvolumeclaims",
                           claim.dump());
  if (base::Error err = Expect(created, {201}, "create claim " + pvc)) return err;
  json stored = created.Json();
  json volume = {
      {"apiVersion", "v1"},
      {"kind", "PersistentVolume"},
      {"metadata",
       {{"name", pv},
        {"annotations",
         {{"pv.kubernetes.io/provisioned-by", kDriverName},
          {"pv.kubernetes.io/bound-by-controller", "yes"}}}}},
      {"spec",
       {{"accessModes", {"ReadWriteOnce"}},
        {"capacity", {{"storage", "10Gi"}}},
        {"claimRef",
         {{"apiVersion", "v1"},
          {"kind", "PersistentVolumeClaim"},
          {"namespace", ns},
          {"name", pvc},
          {"uid", stored["metadata"]["uid"]}}},
        {"csi", {{"driver", kDriverName}, {"volumeHandle", handle}, {"fsType", "ext4"}}},
        {"persistentVolumeReclaimPolicy", "Delete"},
        {"storageClassName", "fast-ssd"}}}};
  if (base::Error err = Expect(Request(server, "POST", "/api/v1/persistentvolumes", volume.dump()),
                               {201}, "create volume " + pv)) {
    return err;
  }
  const std::string merge = "application/merge-patch+json";
  if (base::Error err = Expect(Request(server, "PATCH", "/api/v1/persistentvolumes/" + pv + "/status",
                                       R"({"status":{"phase":"Bound"}})", merge),
                               {200}, "volume status")) {
    return err;
  }
  return Expect(
      Request(server, "PATCH", "/api/v1/namespaces/" + ns + "/persistentvolumeclaims/" + pvc + "/status",
              R"({"status":{"phase":"Bound","accessModes":["ReadWriteOnce"],"capacity":{"storage":"10Gi"}}})",
              merge),
      {200}, "claim status");
}

base::Error AnnotateClaim(const Server& server, const std::string& ns, const std::string& pvc,
                          const std::string& key, const std::string& value) {
  // A merge patch changes just this key and leaves the claim's other annotations alone.
  json patch = {{"metadata", {{"annotations", {{key, value}}}}}};
  return Expect(Request(server, "PATCH", "/api/v1/namespaces/" + ns + "/persistentvolumeclaims/" + pvc,
                        patch.dump(), "application/merge-patch+json"),
                {200}, "annotate " + pvc);
}

base::Error BoundVolumes(const Server& server, const std::string& ns,
                         std::map<std::string, json>* out) {
  out->clear();
  Answer pvs = Request(server, "GET", "/api/v1/persistentvolumes");
  if (pvs.error || pvs.code != 200) return base::Errorf("cannot list volumes: %s", pvs.body);
  const json list = pvs.Json();
  for (const json& pv : list["items"]) {
    // An unclaimed volume has no claimRef; the empty object stands in for it, so its namespace
    // reads as "" and does not match.
    const json& ref = pv["spec"].value("claimRef", json::object());
    if (ref.value("namespace", "") == ns) (*out)[ref.value("name", "")] = pv;
  }
  if (out->empty()) return base::Errorf("no bound claims in namespace %s", ns);
  return {};
}

int AnnotateAll(const Server& server, const std::string& ns, const std::vector<std::string>& claims,
                const std::string& key, const std::string& value,
                std::vector<Clock::time_point>* asked) {
  // Sized before any thread starts, so each thread writes its own element without a lock and the
  // vector never reallocates.
  if (asked) asked->assign(claims.size(), Clock::time_point{});
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> annotators;
  for (int t = 0; t < 32; ++t) {
    annotators.emplace_back([&] {
      // The atomic counter hands each index to exactly one thread. With 3 claims, indices 0 to 2
      // are worked on and every thread stops once it draws 3 or more.
      for (size_t i; (i = next++) < claims.size();) {
        if (asked) (*asked)[i] = Clock::now();
        if (base::Error err = AnnotateClaim(server, ns, claims[i], key, value)) {
          fprintf(stderr, "%s\n", err.message().c_str());
          ++failed;
        }
      }
    });
  }
  // The threads use this function's locals by reference, so all must end before the failure count
  // is read and returned.
  for (auto& t : annotators) t.join();
  return failed;
}

DriverCalls::DriverCalls(std::string recordPath) : path_(std::move(recordPath)) {
  thread_ = std::thread([this] { Poll(); });
}

// Setting the flag under the mutex keeps the notification from falling between the poller's check
// of it and its wait, and the join keeps the thread from outliving the members it uses.
DriverCalls::~DriverCalls() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// The mutex is held to check the flag and publish calls, but released while the file is read and
// parsed, so slow reads don't block All or WaitFor.
void DriverCalls::Poll() {
  std::streamoff offset = 0;
  std::string partial;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    lock.unlock();
    std::vector<Call> fresh;
    // Reopened on each pass, so it doesn't matter if the driver has not created the file yet. The
    // offset resumes after the bytes already read.
    std::ifstream in(path_, std::ios::binary);
    if (in) {
      in.seekg(offset);
      std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      offset += std::streamoff(chunk.size());
      // A read can end in the middle of a record. The unfinished tail stays here until a later
      // pass brings its newline, so no half line is parsed.
      partial += chunk;
      // One time serves the whole chunk, so calls found in the same pass have equal `seen` values.
      const auto now = Clock::now();
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        // Parsing without exceptions turns a malformed line into a non-object, which the next
        // check skips.
        json r = json::parse(partial.substr(0, nl), nullptr, false);
        partial.erase(0, nl + 1);
        if (r.is_object() && r.value("method", "").ends_with("/ModifyVolumeProperties")) {
          fresh.push_back({r.value("name", ""), r.value("parameters", json::object()), now});
        }
      }
    }
    lock.lock();
    if (!fresh.empty()) {
      calls_.insert(calls_.end(), fresh.begin(), fresh.end());
      cv_.notify_all();
    }
    cv_.wait_for(lock, std::chrono::milliseconds(2), [this] { return stop_; });
  }
}

std::vector<DriverCalls::Call> DriverCalls::All() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

bool DriverCalls::WaitFor(const std::function<bool(const std::vector<Call>&)>& done,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // `done` runs with the mutex held, so it must not call All or WaitFor on this object, which
  // would deadlock. It is tested at once, after each batch of new calls and a last time at the
  // timeout.
  return cv_.wait_for(lock, timeout, [&] { return done(calls_); });
}

// `*out` is set only on success. On an early return the local rig's destructor stops whatever has
// been started so far.
base::Error Rig::Start(const Server& server, const std::string& corvaneServerUrl,
                       const std::vector<std::string>& corvaneArgs, std::unique_ptr<Rig>* out) {
  std::unique_ptr<Rig> rig(new Rig());
  rig->server_ = server;
  char tmpl[] = "/tmp/corvane-bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return base::Errorf("mkdtemp failed");
  rig->dir_ = tmpl;
  char host[256] = {};
  // The zeroed last byte stays outside the call's reach, so even a truncated name is terminated.
  gethostname(host, sizeof host - 1);
  rig->host_ = host;

  const std::string socket = rig->dir_ + "/csi.sock";
  const std::string records = rig->dir_ + "/records.jsonl";
  if (base::Error err = sampledriver::ChildDriver::Start(
          sampledriver::SampleDriverBinary(), socket,
          {"--endpoint=" + socket, std::string("--name=") + kDriverName, "--record=" + records,
           "--quiet"},
          &rig->driver_)) {
    return err;
  }
  rig->calls_ = std::make_unique<DriverCalls>(records);

  // The resizer's Lease, renewed every 2 s with this host as its holder.
  if (base::Error err = EnsureNamespace(server, kPodNamespace)) return err;
  json lease = {{"apiVersion", "coordination.k8s.io/v1"},
                {"kind", "Lease"},
                {"metadata", {{"name", kLeaseName}, {"namespace", kPodNamespace}}},
                {"spec", {{"leaseDurationSeconds", 15}, {"holderIdentity", rig->host_}}}};
  // A Lease left by an earlier run is accepted; the first renewal then writes this host as its
  // holder.
  if (base::Error err = Expect(Request(server, "POST",
                                       std::string("/apis/coordination.k8s.io/v1/namespaces/") +
                                           kPodNamespace + "/leases",
                                       lease.dump()),
                               {201, 409}, "create the Lease")) {
    return err;
  }
  // The thread keeps a raw pointer, which stays valid because moving the unique_ptr into `*out`
  // does not move the Rig itself.
  rig->lease_ = std::thread([r = rig.get()] { r->RenewLease(); });

  const std::string kubeconfig = rig->dir_ + "/kubeconfig";
  {
    // The enclosing block closes the stream, so the file is fully written before corvane starts
    // and reads it.
    std::ofstream k(kubeconfig);
    k << "apiVersion: v1\nkind: Config\n"
      << "clusters:\n- name: c\n  cluster:\n    server: " << corvaneServerUrl
      << "\n    certificate-authority: " << server.ca << "\n"
      << "users:\n- name: admin\n  user:\n    token: " << server.token << "\n"
      << "contexts:\n- name: x\n  context: {cluster: c, user: admin}\ncurrent-context: x\n";
  }
  std::vector<std::string> args = {"--kubeconfig=" + kubeconfig, "--csi-address=" + socket, "-v=2"};
  args.insert(args.end(), corvaneArgs.begin(), corvaneArgs.end());
  std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                  std::string("POD_NAMESPACE=") + kPodNamespace};
  if (base::Error err = e2e::CorvaneProcess::Start(args, env, &rig->corvane_)) return err;
  *out = std::move(rig);
  return {};
}

// The first renewal is sent at once, then one about every 2 s, well inside the 15 s lease
// duration. A failed patch is not reported; the next round simply tries again. The request runs
// unlocked, so the destructor can set the flag meanwhile, though its join still waits for that
// request to finish.
void Rig::RenewLease() {
  const std::string path = std::string("/apis/coordination.k8s.io/v1/namespaces/") + kPodNamespace +
                           "/leases/" + kLeaseName;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    lock.unlock();
    const std::string now = base::FormatRfc3339(std::chrono::system_clock::now(),
                                                base::TimePrecision::kMicroseconds);
    json patch = {{"spec", {{"holderIdentity", host_}, {"renewTime", now}}}};
    Request(server_, "PATCH", path, patch.dump(), "application/merge-patch+json");
    lock.lock();
    cv_.wait_for(lock, std::chrono::seconds(2), [this] { return stop_; });
  }
}

Rig::~Rig() {
  // Start can fail before this thread exists, and joining a thread that was never started would
  // throw.
  if (lease_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    lease_.join();
  }
  // corvane goes first because it uses the driver's socket, then the record reader, then the
  // driver. The folder holding the socket, records and kubeconfig goes last, unless KEEP_WORK is
  // set.
  corvane_.reset();
  calls_.reset();
  driver_.reset();
  if (std::getenv("KEEP_WORK") == nullptr) std::filesystem::remove_all(dir_);
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // For 10 values and p = 95, ceil(9.5) is rank 10, the largest value. For p = 0 the rank is 0,
  // which the clamp raises to 1, the smallest.
  size_t rank = size_t(std::ceil(p / 100.0 * double(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

}  // namespace corvane::benchreal
