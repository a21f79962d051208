/*
 * Builds the world of one test, then takes it apart. SetUp picks the scratch folder, port and
 * namespace and starts the simulator; the Start helpers turn those fields into command lines for
 * the child processes, so flags and paths agree on both sides. kubeconfig_ decides how corvane
 * reaches the cluster, while the helpers here send their own requests straight to sim_.
 * LeaseRenewer runs beside this on its own thread, sharing only the holder and the stop flag under
 * its mutex.
 */
#include "tests/e2e/fixture.h"

#include <curl/curl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/base/rfc3339.h"
#include "tests/fakes/objects.h"

namespace corvane::e2e {

namespace {

// curl treats a return value other than size * n as a write error and aborts the transfer.
size_t appendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

HttpAnswer HttpGet(const std::string& url) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  // The code stays 0 unless the whole transfer succeeded, though the body may then hold a partial
  // answer. An HTTP error is still CURLE_OK here: a 404 gives code 404 and its body.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.code);
  }
  curl_easy_cleanup(curl);
  return answer;
}

LeaseRenewer::LeaseRenewer(const sim::SimProcess& sim, std::string ns, std::string name,
                           std::optional<std::string> holder)
    : LeaseRenewer(
          [&sim](const std::string& path, const std::string& patch) {
            // The simulator is held by reference, so it must outlive the renewer. The answer is
            // dropped: a refused patch, say after the Lease was deleted, does not end the loop.
            sim.Request("PATCH", path, patch, "application/merge-patch+json");
          },
          std::move(ns), std::move(name), std::move(holder)) {}

LeaseRenewer::LeaseRenewer(Patcher patcher, std::string ns, std::string name,
                           std::optional<std::string> holder)
    : patcher_(std::move(patcher)),
      path_("/apis/coordination.k8s.io/v1/namespaces/" + ns + "/leases/" + name),
      holder_(std::move(holder)) {
  // Started in the body, once every member Loop uses has been initialised.
  thread_ = std::thread([this] { Loop(); });
}

LeaseRenewer::~LeaseRenewer() { Stop(); }

// A patch already being sent may still carry the old holder after this returns.
void LeaseRenewer::SetHolder(std::optional<std::string> holder) {
  std::lock_guard<std::mutex> lock(mu_);
  holder_ = std::move(holder);
  cv_.notify_all();
}

// The lock is released before the join, because Loop must take it again to see stop_; joining
// under it would deadlock. The joinable check lets the destructor follow an explicit Stop.
void LeaseRenewer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void LeaseRenewer::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    const std::string now = base::FormatRfc3339(std::chrono::system_clock::now(),
                                                base::TimePrecision::kMicroseconds);
    json patch = {{"spec", {{"renewTime", now}}}};
    // In a merge patch null removes the field, so a Lease without holder keeps getting new renew
    // times.
    patch["spec"]["holderIdentity"] = holder_ ? json(*holder_) : json(nullptr);
    // Sent without the lock, so a slow request does not block SetHolder or Stop; patcher_ and
    // path_ are const and need no guard.
    lock.unlock();
    patcher_(path_, patch.dump());
    lock.lock();
    // Only stop_ ends the wait early; a holder set meanwhile goes out with the next patch.
    cv_.wait_for(lock, 200ms, [this] { return stop_; });
  }
}

void E2ETest::SetUp() {
  char tmpl[] = "/tmp/corvane-e2e-test.XXXXXX";
  // mkdtemp writes the final name into its argument, hence a local array and not a literal.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  socket_ = dir_ + "/csi.sock";
  char host[256] = {};
  // The last byte is kept back, so the zeroed buffer ends in a NUL even if the name is cut short.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  host_ = host;
  namespace_ = "csi-system";
  metricsPort_ = FreePort();
  // Frequent bookmarks let the simulator notice closed watches quickly, so
  // its count of open watches shows when a controller has stopped.
  sim::SimProcess::Options options;
  options.args = {"--bookmark-interval-ms=200"};
  base::Error err = sim::SimProcess::Start(options, &sim_);
  ASSERT_FALSE(err) << err.message();
  kubeconfig_ = sim_->kubeconfig_path();
}

// Must come before StartCorvane, which reads kubeconfig_ when it builds the arguments.
void E2ETest::UseHttp2Front() {
  base::Error err = testnet::Http2Front::Start(*sim_, &front_);
  ASSERT_FALSE(err) << err.message();
  kubeconfig_ = testnet::KubeconfigFor(*sim_, front_->url(), "http2-front");
}

// Diagnostics come first, as they need the corvane log and the record file in dir_. Then corvane
// goes before the servers it talks to, and the front before the simulator behind it.
void E2ETest::TearDown() {
  if (HasFailure()) std::cerr << Diagnostics();
  if (HasFailure() && front_) std::cerr << "nghttpx:\n" << front_->Log();
  corvane_.reset();
  driver_.reset();
  front_.reset();
  sim_.reset();
  std::filesystem::remove_all(dir_);
}

void E2ETest::StartDriver(std::vector<std::string> flags) {
  flags.insert(flags.begin(), {"--endpoint=" + socket_, "--name=" + std::string(kDriverName),
                               "--record=" + dir_ + "/records.jsonl", "--quiet"});
  base::Error err = sampledriver::ChildDriver::Start(sampledriver::SampleDriverBinary(), socket_,
                                                     flags, &driver_);
  // A failed ASSERT leaves only this helper; the calling test runs on unless it checks for the
  // failure.
  ASSERT_FALSE(err) << err.message();
}

std::vector<std::string> E2ETest::BaseArgs() const {
  return {"--kubeconfig=" + kubeconfig_,
          "--csi-address=" + socket_,
          "--http-endpoint=127.0.0.1:" + std::to_string(metricsPort_),
          "--timeout=2s",
          "--resync-period=2s",
          "--retry-interval-start=100ms",
          "-v=6"};
}

std::vector<std::string> E2ETest::Env() const {
  return {"PATH=/usr/bin:/bin", "POD_NAMESPACE=" + namespace_};
}

void E2ETest::StartCorvane(std::vector<std::string> args) {
  std::vector<std::string> all = BaseArgs();
  // Appended last: {"--resync-period=1s"} lands after the default of 2s and so replaces it.
  all.insert(all.end(), args.begin(), args.end());
  std::vector<std::string> env = Env();
  env.insert(env.end(), corvaneEnv_.begin(), corvaneEnv_.end());
  base::Error err = CorvaneProcess::Start(all, env, &corvane_, corvaneBinary_);
  ASSERT_FALSE(err) << err.message();
}

void E2ETest::CreateLease(std::optional<std::string> holder, std::string ns) {
  if (ns.empty()) ns = namespace_;
  json lease = {{"apiVersion", "coordination.k8s.io/v1"},
                {"kind", "Lease"},
                {"metadata", {{"name", kLeaseName}, {"namespace", ns}}},
                {"spec", {{"leaseDurationSeconds", 15}}}};
  if (holder) lease["spec"]["holderIdentity"] = *holder;
  base::Error err =
      sim_->Create("/apis/coordination.k8s.io/v1/namespaces/" + ns + "/leases", lease);
  ASSERT_FALSE(err) << err.message();
}

void E2ETest::CreateBoundClaim(const std::string& pvc, const std::string& pv,
                               const std::string& volumeHandle) {
  json volume = fakes::PvJson(pv, kDriverName, volumeHandle, json::object(), "apps/" + pvc);
  json claim = fakes::PvcJson("apps", pvc, pv);
  // The volume is created first, so a watcher does not see the claim before the volume it names.
  base::Error err = sim_->Create("/api/v1/persistentvolumes", volume);
  ASSERT_FALSE(err) << err.message();
  err = sim_->Create("/api/v1/namespaces/apps/persistentvolumeclaims", claim);
  ASSERT_FALSE(err) << err.message();
}

void E2ETest::AnnotateClaim(const std::string& pvc, const std::string& key,
                            const std::string& value) {
  // The doubled braces make objects: key "k" and value "4000" give {"annotations": {"k": "4000"}},
  // where single ones would give an array of two strings. Other annotations stay, as this is a
  // merge patch.
  json patch = {{"metadata", {{"annotations", {{key, value}}}}}};
  sim::HttpResult r = sim_->Request("PATCH", "/api/v1/namespaces/apps/persistentvolumeclaims/" + pvc,
                                    patch.dump(), "application/merge-patch+json");
  ASSERT_EQ(r.code, 200) << r.body;
}

json E2ETest::Get(const std::string& path) const { return sim_->Request("GET", path).Json(); }

int E2ETest::OpenWatches(const std::string& resource) const {
  json stats = sim_->Stats();
  // Indexing a missing "watches" yields null, which contains nothing, so the count is 0 and not an
  // error.
  if (!stats.is_object() || !stats["watches"].contains(resource)) return 0;
  return stats["watches"][resource].get<int>();
}

std::vector<json> ReadDriverRecords(const std::string& path) {
  std::vector<json> records;
  // A file that does not exist yet reads as no records.
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) records.push_back(j);
  }
  return records;
}

std::vector<json> E2ETest::DriverRecords() const { return ReadDriverRecords(dir_ + "/records.jsonl"); }

std::string E2ETest::MetricsUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(metricsPort_) + path;
}

std::string E2ETest::Diagnostics() const {
  std::ostringstream out;
  if (corvane_) out << "corvane log:\n" << corvane_->Log() << "\n";
  out << "driver records:\n";
  for (const auto& r : DriverRecords()) out << r.dump() << "\n";
  return out.str();
}

}  // namespace corvane::e2e
