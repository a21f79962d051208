// The simulator as its clients see it: a child process spoken to over HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <curl/curl.h>

#include <filesystem>
#include <fstream>

#include "tools/apiserver-sim/sim_process.h"

namespace corvane::sim {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

const char kPvs[] = "/api/v1/persistentvolumes";
const char kPvcs[] = "/api/v1/namespaces/default/persistentvolumeclaims";
// The streamed listing test creates its leases here without creating the namespace first, and no
// other test uses this path.
const char kStreamedLeases[] = "/apis/coordination.k8s.io/v1/namespaces/streamed/leases";

// Builds the smallest CSI volume the tests need. The volume handle follows from the name:
// Pv("pv-1") has the handle "vol-pv-1".
json Pv(const std::string& name) {
  return {{"apiVersion", "v1"},
          {"kind", "PersistentVolume"},
          {"metadata", {{"name", name}}},
          {"spec", {{"csi", {{"driver", "disk.csi.example"}, {"volumeHandle", "vol-" + name}}}}}};
}

// Each test gets its own simulator process, so objects, faults and the request log do not carry
// over and names such as "pv-1" can be used again in the next test.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimProcess::Options options;
    // The bookmark test waits at most 3 s for an event, while ServerOptions has a default interval
    // of 10 s; 200 ms gives it a bookmark in time.
    options.args = {"--bookmark-interval-ms=200"};
    auto err = SimProcess::Start(options, &sim_);
    // A base::Error is true when it holds a failure, so ASSERT_FALSE is the check for success
    // throughout these tests.
    ASSERT_FALSE(err) << err.message();
  }
  void TearDown() override {
    // sim_ is null when Start failed in SetUp, and TearDown still runs then. The output has to be
    // printed here, while the process object still exists.
    if (HasFailure() && sim_) std::cerr << "simulator output:\n" << sim_->Output();
  }

  // Reads events until one satisfies `want` or nothing comes for 5 s.
  static std::vector<json> Take(WatchStream& w, size_t n) {
    // Collects n events that are not bookmarks. The 5 s limit applies to each call of Next, not to
    // the whole collection. When the stream goes silent, fewer than n events come back, so callers
    // check the size before they index.
    std::vector<json> out;
    while (out.size() < n) {
      auto ev = w.Next(milliseconds(5000));
      if (!ev) break;
      if ((*ev)["type"] == "BOOKMARK") continue;
      out.push_back(*ev);
    }
    return out;
  }

  std::unique_ptr<SimProcess> sim_;
};

// A missing token and a wrong one are different cases: /version and /healthz answer without any
// token, but a wrong token is refused even on /version. The admin paths under /sim/ need a token
// like the API does.
TEST_F(ServerTest, Authentication) {
  struct {
    const char* token;
    const char* path;
    long code;
  } cases[] = {
      {"", kPvs, 401},       {"wrong", kPvs, 401},  {"wrong", "/version", 401},
      {"", "/version", 200}, {"", "/healthz", 200}, {"", "/sim/requests", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " " + c.path);
    HttpResult r = sim_->RequestWithToken(c.token, "GET", c.path);
    // r.error stands for a request that got no answer at all; a 401 is an answer and shows up only
    // in r.code.
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.code, c.code);
    if (c.code == 401) {
      EXPECT_EQ(r.Json()["kind"], "Status");
      EXPECT_EQ(r.Json()["reason"], "Unauthorized");
      EXPECT_EQ(r.Json()["code"], 401);
    }
  }
  // The counterpart to the first two cases: the same path succeeds with the simulator's own token,
  // so the 401s above came from the token and not from the path.
  EXPECT_EQ(sim_->Request("GET", kPvs).code, 200);
}

// Follows one volume through its whole life. The steps build on each other: the version from the
// create serves the list check and the stale update, and the patches act on the updated object.
TEST_F(ServerTest, CrudRoundTrip) {
  json created;
  ASSERT_FALSE(sim_->Create(kPvs, Pv("pv-1"), &created));
  EXPECT_EQ(created["kind"], "PersistentVolume");
  std::string rv = created["metadata"]["resourceVersion"];

  // Duplicate create: Status object as the real server writes it.
  HttpResult dup = sim_->Request("POST", kPvs, Pv("pv-1").dump());
  EXPECT_EQ(dup.code, 409);
  EXPECT_EQ(dup.Json()["status"], "Failure");
  EXPECT_EQ(dup.Json()["reason"], "AlreadyExists");
  EXPECT_EQ(dup.Json()["message"], "persistentvolumes \"pv-1\" already exists");
  EXPECT_EQ(dup.Json()["details"]["name"], "pv-1");

  HttpResult list = sim_->Request("GET", kPvs);
  ASSERT_EQ(list.code, 200);
  EXPECT_EQ(list.Json()["kind"], "PersistentVolumeList");
  // The list reports the version of the last write. It still equals that of the first create, so
  // the refused duplicate must not have used up a version.
  EXPECT_EQ(list.Json()["metadata"]["resourceVersion"], rv);
  ASSERT_EQ(list.Json()["items"].size(), 1u);
  // Items in a typed list leave out their kind, as on a real API server; the list's own kind tells
  // it.
  EXPECT_FALSE(list.Json()["items"][0].contains("kind"));

  // Update with the version read, then again with the stale one.
  json obj = created;
  // obj keeps the resourceVersion it was created with. The first PUT matches the stored object and
  // moves its version on; the second sends the same body, whose version is now old, and gets a
  // conflict.
  obj["metadata"]["labels"] = {{"a", "b"}};
  HttpResult put = sim_->Request("PUT", std::string(kPvs) + "/pv-1", obj.dump());
  ASSERT_EQ(put.code, 200) << put.body;
  EXPECT_NE(put.Json()["metadata"]["resourceVersion"], rv);
  HttpResult stale = sim_->Request("PUT", std::string(kPvs) + "/pv-1", obj.dump());
  EXPECT_EQ(stale.code, 409);
  EXPECT_EQ(stale.Json()["reason"], "Conflict");

  // The order matters: the JSON patch replaces annotation "x", which exists only because the merge
  // patch before it set it to "1". The last two entries are refused, one for its content type and
  // one for a body that does not parse.
  struct {
    const char* content_type;
    const char* body;
    long code;
  } patches[] = {
      {"application/strategic-merge-patch+json",
       R"({"metadata":{"annotations":{"disk.csi.example/iops":"4000"}}})", 200},
      {"application/merge-patch+json", R"({"metadata":{"annotations":{"x":"1"}}})", 200},
      {"application/json-patch+json",
       R"([{"op":"replace","path":"/metadata/annotations/x","value":"2"}])", 200},
      {"application/apply-patch+yaml", "metadata: {}", 415},
      {"application/merge-patch+json", "{not json", 400},
  };
  for (const auto& p : patches) {
    SCOPED_TRACE(p.content_type);
    HttpResult r = sim_->Request("PATCH", std::string(kPvs) + "/pv-1", p.body, p.content_type);
    EXPECT_EQ(r.code, p.code) << r.body;
  }
  HttpResult got = sim_->Request("GET", std::string(kPvs) + "/pv-1");
  // Compares the whole map, so it shows both that each accepted patch kept the annotations set
  // before it and that the refused ones changed nothing.
  EXPECT_EQ(got.Json()["metadata"]["annotations"],
            json({{"disk.csi.example/iops", "4000"}, {"x", "2"}}));
  // The label came from the PUT; no patch mentions it, so all of them must leave it in place.
  EXPECT_EQ(got.Json()["metadata"]["labels"], json({{"a", "b"}}));

  EXPECT_EQ(sim_->Request("DELETE", std::string(kPvs) + "/pv-1").code, 200);
  HttpResult gone = sim_->Request("GET", std::string(kPvs) + "/pv-1");
  EXPECT_EQ(gone.code, 404);
  EXPECT_EQ(gone.Json()["reason"], "NotFound");
  EXPECT_EQ(gone.Json()["message"], "persistentvolumes \"pv-1\" not found");

  // Unknown resources and wrong scopes.
  EXPECT_EQ(sim_->Request("GET", "/api/v1/secrets").code, 404);
  // Volumes are cluster-scoped, so the namespaced path does not exist (404). The claims path
  // without a namespace does exist, for listing across namespaces, but does not take a create
  // (405).
  EXPECT_EQ(sim_->Request("GET", "/api/v1/namespaces/default/persistentvolumes").code, 404);
  EXPECT_EQ(sim_->Request("POST", "/api/v1/persistentvolumeclaims", "{}").code, 405);
}

TEST_F(ServerTest, NamespacedResourcesAndPaging) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(sim_->Create(kPvcs, {{"metadata", {{"name", "c" + std::to_string(i)}}}}));
  }
  // BulkCreate puts the object's index, counted from 0, in place of "$i" in names and values
  // alike: the third object is "c2" with volumeName "pv-2".
  json tmpl = {{"metadata", {{"name", "c$i"}}}, {"spec", {{"volumeName", "pv-$i"}}}};
  ASSERT_FALSE(sim_->BulkCreate("", "persistentvolumeclaims", "team-a", tmpl, 3));
  EXPECT_EQ(sim_->Request("GET", "/api/v1/namespaces/team-a/persistentvolumeclaims/c2")
                .Json()["spec"]["volumeName"],
            "pv-2");
  // The same bulk request again fails on its first object, as team-a already has a "c0"; the error
  // says how many objects were created before that, here 0 of 3.
  base::Error again = sim_->BulkCreate("", "persistentvolumeclaims", "team-a", tmpl, 3);
  ASSERT_TRUE(again);
  EXPECT_THAT(again.message(), HasSubstr("created 0 of 3 objects, then: "));
  EXPECT_TRUE(sim_->BulkCreate("", "persistentvolumes", "team-a", tmpl, 1))
      << "PVs have no namespace";
  ASSERT_FALSE(sim_->Create("/apis/coordination.k8s.io/v1/namespaces/default/leases",
                            {{"metadata", {{"name", "l"}}}, {"spec", {{"holderIdentity", "h"}}}}));
  // Only the three claims made one by one count here: neither those in team-a nor the lease may
  // show up in this namespace's claim list.
  EXPECT_EQ(sim_->Request("GET", kPvcs).Json()["items"].size(), 3u);

  std::vector<std::string> names;
  std::string path = "/api/v1/persistentvolumeclaims?limit=4";
  // Six claims with a limit of 4 take two pages: four items and a continue token, then two items
  // and no token, which ends the loop. The bound of 5 keeps the test finite should the token never
  // stop coming.
  for (int page = 0; page < 5; ++page) {
    json body = sim_->Request("GET", path).Json();
    for (auto& item : body["items"]) {
      names.push_back(item["metadata"]["namespace"].get<std::string>() + "/" +
                      item["metadata"]["name"].get<std::string>());
    }
    if (!body["metadata"].contains("continue")) break;
    path = "/api/v1/persistentvolumeclaims?limit=4&continue=" +
           body["metadata"]["continue"].get<std::string>();
  }
  // The order is by namespace and then by name, and it holds across the page border, which falls
  // between team-a/c0 and team-a/c1.
  EXPECT_EQ(names, (std::vector<std::string>{"default/c0", "default/c1", "default/c2", "team-a/c0",
                                             "team-a/c1", "team-a/c2"}));
  json lease =
      sim_->Request("GET", "/apis/coordination.k8s.io/v1/namespaces/default/leases/l").Json();
  // The lease was created without an apiVersion; the server fills it in from the request path.
  EXPECT_EQ(lease["apiVersion"], "coordination.k8s.io/v1");
  EXPECT_EQ(lease["spec"]["holderIdentity"], "h");
  // The test only created objects in team-a, never the namespace itself, yet it can be read.
  EXPECT_EQ(sim_->Request("GET", "/api/v1/namespaces/team-a").code, 200);
}

TEST_F(ServerTest, WatchDeliversChangesInOrderWithBookmarks) {
  // The version is read before any change is made, so a watch that starts from it has to report
  // every later change to claims.
  std::string rv = sim_->Request("GET", kPvcs).Json()["metadata"]["resourceVersion"];
  WatchStream w(*sim_,
                std::string(kPvcs) + "?watch=true&allowWatchBookmarks=true&resourceVersion=" + rv);
  // Waits until the server has the watch open, so that the changes below reach a running watch
  // instead of being replayed from history.
  ASSERT_FALSE(sim_->WaitForWatches("persistentvolumeclaims", 1, milliseconds(5000)));
  ASSERT_FALSE(sim_->Create(kPvcs, {{"metadata", {{"name", "data"}}}}));
  ASSERT_FALSE(sim_->Create(kPvs, Pv("pv-1")));  // another resource: not in this watch
  ASSERT_EQ(
      sim_->Request("PATCH", std::string(kPvcs) + "/data",
                    R"({"metadata":{"annotations":{"a":"1"}}})", "application/merge-patch+json")
          .code,
      200);
  ASSERT_EQ(sim_->Request("DELETE", std::string(kPvcs) + "/data").code, 200);

  // Take drops the bookmarks that may fall between the changes. Had the volume leaked into this
  // watch, its ADDED would be the second event, where MODIFIED is expected.
  auto events = Take(w, 3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["type"], "ADDED");
  EXPECT_EQ(events[1]["type"], "MODIFIED");
  EXPECT_EQ(events[1]["object"]["metadata"]["annotations"]["a"], "1");
  EXPECT_EQ(events[2]["type"], "DELETED");
  EXPECT_EQ(events[0]["object"]["kind"], "PersistentVolumeClaim");

  std::optional<json> bookmark;
  // The stream is read in order and Take has already passed the delete, so the first bookmark
  // found here was sent after it.
  while (auto ev = w.Next(milliseconds(3000))) {
    if ((*ev)["type"] == "BOOKMARK") {
      bookmark = ev;
      break;
    }
  }
  ASSERT_TRUE(bookmark);
  // The bookmark tells how far the watch has come: the last change (the delete).
  EXPECT_EQ((*bookmark)["object"]["metadata"]["resourceVersion"],
            events[2]["object"]["metadata"]["resourceVersion"]);
  EXPECT_EQ((*bookmark)["object"]["kind"], "PersistentVolumeClaim");
}

// The streamed listing as kube-apiserver v1.37 speaks it: the current
// objects as ADDED, then a bookmark at the listing's version annotated
// "k8s.io/initial-events-end", then the changes; and the answers to the
// parameters it refuses.
TEST_F(ServerTest, StreamedListingAndItsRefusals) {
  ASSERT_FALSE(sim_->Create(kStreamedLeases, {{"metadata", {{"name", "l1"}}}}));
  ASSERT_FALSE(sim_->Create(kStreamedLeases, {{"metadata", {{"name", "l2"}}}}));
  // Read after both creates, this is the version the closing bookmark has to carry.
  std::string rv = sim_->Request("GET", kStreamedLeases).Json()["metadata"]["resourceVersion"];
  // With NotOlderThan, resourceVersion=1 is only a lower bound: the listing shows the current
  // state, so its bookmark carries rv and not 1.
  WatchStream w(*sim_, std::string(kStreamedLeases) +
                           "?watch=1&sendInitialEvents=true&resourceVersionMatch=NotOlderThan"
                           "&allowWatchBookmarks=true&resourceVersion=1");
  // Take cannot be used here, as it drops bookmarks, and the bookmark's place right after the two
  // objects is what is being tested.
  std::vector<json> events;
  while (events.size() < 3) {
    auto ev = w.Next(milliseconds(5000));
    if (!ev) break;
    events.push_back(*ev);
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["type"], "ADDED");
  EXPECT_EQ(events[1]["type"], "ADDED");
  EXPECT_EQ(events[2]["type"], "BOOKMARK");
  EXPECT_EQ(events[2]["object"]["kind"], "Lease");
  EXPECT_EQ(events[2]["object"]["metadata"]["resourceVersion"], rv);
  EXPECT_EQ(events[2]["object"]["metadata"]["annotations"]["k8s.io/initial-events-end"], "true");
  // The same stream goes on as an ordinary watch once the listing has ended; Take skips the
  // periodic bookmarks that may come before l3.
  ASSERT_FALSE(sim_->Create(kStreamedLeases, {{"metadata", {{"name", "l3"}}}}));
  events = Take(w, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["object"]["metadata"]["name"], "l3");

  // The two parameters only work together, so each one is sent without the other.
  struct {
    const char* query;
    const char* message;
  } refused[] = {
      {"sendInitialEvents=true",
       "resourceVersionMatch: Forbidden: sendInitialEvents requires setting resourceVersionMatch "
       "to NotOlderThan"},
      {"resourceVersionMatch=NotOlderThan",
       "resourceVersionMatch: Forbidden: resourceVersionMatch is forbidden for watch unless "
       "sendInitialEvents is provided"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.query);
    // A plain request is enough, since the refusal comes as an ordinary 422 response before any
    // stream begins.
    auto got = sim_->Request("GET", std::string(kStreamedLeases) + "?watch=1&" + r.query);
    EXPECT_EQ(got.code, 422);
    EXPECT_EQ(got.Json()["reason"], "Invalid");
    EXPECT_EQ(got.Json()["message"],
              std::string("ListOptions.meta.k8s.io \"\" is invalid: ") + r.message);
  }
}

TEST_F(ServerTest, WatchEndings) {
  std::string rv = sim_->Request("GET", kPvs).Json()["metadata"]["resourceVersion"];
  {
    WatchStream w(*sim_, std::string(kPvs) + "?watch=true&timeoutSeconds=1&resourceVersion=" + rv);
    auto start = std::chrono::steady_clock::now();
    // Next waits only 100 ms at a time so that Ended is checked often. A stream that never ends
    // fails the test after about 10 s instead of hanging it.
    while (!w.Ended() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      w.Next(milliseconds(100));
    }
    EXPECT_TRUE(w.Ended()) << "timeoutSeconds ends the stream";
    EXPECT_FALSE(w.Broken());
  }
  // Both ways of closing end the stream, but only the abrupt one may look broken to the client; a
  // clean close looks like a timeout.
  for (bool abrupt : {false, true}) {
    SCOPED_TRACE(abrupt ? "abrupt" : "clean");
    WatchStream w(*sim_, std::string(kPvs) + "?watch=true&resourceVersion=" + rv);
    // The watch must be open on the server before CloseWatches runs; otherwise there would be
    // nothing to close and the stream would stay open.
    ASSERT_FALSE(sim_->WaitForWatches("persistentvolumes", 1, milliseconds(5000)));
    ASSERT_FALSE(sim_->CloseWatches(abrupt));
    auto start = std::chrono::steady_clock::now();
    while (!w.Ended() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      w.Next(milliseconds(100));
    }
    EXPECT_TRUE(w.Ended());
    EXPECT_EQ(w.Broken(), abrupt);
    // Waits for the closed watch to be gone from the count, so that the next round's wait for 1 is
    // met by its own watch and not by this one.
    ASSERT_FALSE(sim_->WaitForWatches("persistentvolumes", 0, milliseconds(5000)));
  }

  // After a compaction a watch from the old version gets 410 in the stream.
  ASSERT_FALSE(sim_->Create(kPvs, Pv("pv-1")));
  ASSERT_FALSE(sim_->Compact());
  // rv is older than the create of pv-1, whose change the compaction dropped from history, so the
  // server can no longer tell this watch what it missed.
  WatchStream w(*sim_, std::string(kPvs) + "?watch=true&resourceVersion=" + rv);
  auto ev = w.Next(milliseconds(5000));
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["type"], "ERROR");
  EXPECT_EQ((*ev)["object"]["code"], 410);
  EXPECT_EQ((*ev)["object"]["reason"], "Expired");
  EXPECT_THAT((*ev)["object"]["message"].get<std::string>(), HasSubstr("too old resource version"));

  // From "0" the current objects come first.
  WatchStream from_zero(*sim_, std::string(kPvs) + "?watch=1&resourceVersion=0");
  auto first = from_zero.Next(milliseconds(5000));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["type"], "ADDED");
  EXPECT_EQ((*first)["object"]["metadata"]["name"], "pv-1");
}

// The watch parameter reads as on a real server: anything but "0" and
// "false" asks for a watch.
TEST_F(ServerTest, WatchParameterValues) {
  // The watches below need an object to send: starting from "0", they report pv-1 as ADDED at
  // once, which tells a watch from a list.
  ASSERT_FALSE(sim_->Create(kPvs, Pv("pv-1")));
  for (const char* v : {"0", "false", "False"}) {
    SCOPED_TRACE(v);
    HttpResult r = sim_->Request("GET", std::string(kPvs) + "?watch=" + v);
    ASSERT_EQ(r.code, 200);
    EXPECT_EQ(r.Json()["kind"], "PersistentVolumeList");
  }
  // An empty value counts as a request for a watch too, although the parameter then says nothing.
  for (const char* v : {"True", "yes", ""}) {
    SCOPED_TRACE(v);
    WatchStream w(*sim_, std::string(kPvs) + "?resourceVersion=0&watch=" + v);
    auto ev = w.Next(milliseconds(5000));
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["type"], "ADDED");
  }
}

// A client that resumes its TLS session on a new connection is served (it
// used to get an internal-error alert).
TEST_F(ServerTest, ResumedTlsSession) {
  // Uses libcurl directly because the test needs control over one handle: the handle keeps the TLS
  // session between transfers. No token is set, as /healthz answers without one.
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string url = sim_->url() + "/healthz", ca = sim_->ca_file(), body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Discards the body. Returning the full size matters, as libcurl aborts the transfer when the
  // callback reports fewer bytes than it was given. The plus sign turns the lambda into a plain
  // function pointer, which a variadic C function can take.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   +[](char*, size_t size, size_t n, void*) { return size * n; });
  // The first pass makes a full handshake and gives the handle a session; the later ones can offer
  // it on a new connection. The checks inside are EXPECTs, so a failure still reaches the cleanup.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);  // a new handshake, with the session
    CURLcode rc = curl_easy_perform(curl);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    EXPECT_EQ(code, 200);
  }
  curl_easy_cleanup(curl);
}

TEST_F(ServerTest, FaultsAndRequestLog) {
  // The count goes down only for matching requests: the claim list between the two volume lists
  // does not use it up, so both volume lists fail and the third succeeds.
  ASSERT_FALSE(sim_->AddFault(
      {{"verb", "list"}, {"resource", "persistentvolumes"}, {"code", 500}, {"count", 2}}));
  // Without a resource the fault matches creates of any kind, and without a count it applies once:
  // the first POST gets 429 and the create after it succeeds.
  ASSERT_FALSE(sim_->AddFault({{"verb", "create"}, {"code", 429}, {"retryAfterSeconds", 3}}));
  EXPECT_EQ(sim_->Request("GET", kPvs).code, 500);
  EXPECT_EQ(sim_->Request("GET", kPvcs).code, 200) << "other resources are not affected";
  HttpResult second = sim_->Request("GET", kPvs);
  EXPECT_EQ(second.code, 500);
  EXPECT_EQ(second.Json()["reason"], "InternalError");
  EXPECT_EQ(sim_->Request("GET", kPvs).code, 200) << "the count is used up";
  HttpResult throttled = sim_->Request("POST", kPvs, Pv("pv-1").dump());
  EXPECT_EQ(throttled.code, 429);
  EXPECT_EQ(throttled.Json()["reason"], "TooManyRequests");
  ASSERT_FALSE(sim_->Create(kPvs, Pv("pv-1")));

  // A fault for a while: every matching request until it expires.
  ASSERT_FALSE(
      sim_->AddFault({{"verb", "list"}, {"code", 503}, {"count", -1}, {"durationMs", 500}}));
  // A count of -1 sets no limit on the number of requests, so only the 500 ms duration ends this
  // fault; the sleep of 600 ms outlasts it.
  EXPECT_EQ(sim_->Request("GET", kPvcs).code, 503);
  EXPECT_EQ(sim_->Request("GET", kPvcs).code, 503);
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_EQ(sim_->Request("GET", kPvcs).code, 200);

  // With a delay and no code, the request is held for 300 ms and then answered normally. The verb
  // "get" means reading a single object; listing is the separate verb "list".
  ASSERT_FALSE(sim_->AddFault({{"verb", "get"}, {"delayMs", 300}, {"count", -1}}));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sim_->Request("GET", std::string(kPvs) + "/pv-1").code, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
  // The delay has no limit in number or time, so it would hold up every later read of an object if
  // it were not removed.
  ASSERT_FALSE(sim_->ClearFaults());
  // A fault with an unknown verb is refused when it is added, so a typing error in a test cannot
  // leave it with a fault that never matches.
  EXPECT_EQ(sim_->Request("POST", "/sim/faults", R"({"verb":"fly","code":500})").code, 400);

  // Empties the log so that it holds just the PATCH below; the single entry expected also means
  // that clearing leaves no entry of its own.
  ASSERT_FALSE(sim_->ClearRequests());
  std::string patch = R"({"metadata":{"annotations":{"disk.csi.example/iops":"4000"}}})";
  sim_->Request("PATCH", std::string(kPvs) + "/pv-1?fieldManager=me", patch,
                "application/strategic-merge-patch+json");
  auto log = sim_->Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "PATCH");
  // The log keeps path and query apart, so the path can be compared without its parameters.
  EXPECT_EQ(log[0]["path"], "/api/v1/persistentvolumes/pv-1");
  EXPECT_EQ(log[0]["query"], "fieldManager=me");
  EXPECT_EQ(log[0]["contentType"], "application/strategic-merge-patch+json");
  EXPECT_EQ(log[0]["body"], patch);
  EXPECT_EQ(log[0]["code"], 200);
}

TEST_F(ServerTest, DiscoveryAndKubeconfig) {
  json api = sim_->Request("GET", "/api").Json();
  EXPECT_EQ(api["versions"], json({"v1"}));
  json core = sim_->Request("GET", "/api/v1").Json();
  std::vector<std::string> names;
  for (auto& r : core["resources"]) names.push_back(r["name"]);
  // Checks for a superset, so more core resources can be added without changing this test; the
  // group and resource checks below use index 0 and so depend on the order.
  EXPECT_THAT(names, ::testing::IsSupersetOf(
                         {"persistentvolumes", "persistentvolumeclaims", "events", "namespaces"}));
  json groups = sim_->Request("GET", "/apis").Json();
  EXPECT_EQ(groups["groups"][0]["name"], "coordination.k8s.io");
  json coord = sim_->Request("GET", "/apis/coordination.k8s.io/v1").Json();
  EXPECT_EQ(coord["resources"][0]["kind"], "Lease");
  EXPECT_EQ(sim_->Request("GET", "/version").Json()["major"], "1");

  std::ifstream in(sim_->kubeconfig_path());
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function instead of a string.
  std::string kubeconfig((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(kubeconfig, HasSubstr("server: " + sim_->url()));
  EXPECT_THAT(kubeconfig, HasSubstr("token: " + sim_->token()));
  EXPECT_THAT(kubeconfig, HasSubstr("certificate-authority-data: "));
  EXPECT_THAT(kubeconfig, HasSubstr("namespace: default"));
}

}  // namespace
}  // namespace corvane::sim

namespace corvane::sim {
namespace {

TEST(SimProcessTest, StopReapsAndCleansUp) {
  std::unique_ptr<SimProcess> sim;
  ASSERT_FALSE(SimProcess::Start(&sim));
  // The pid and folder are copied now because both are needed after the process object is
  // destroyed.
  pid_t pid = sim->pid();
  std::string dir = sim->dir();
  // A pid of 0 or below would make the kill below address a group of processes instead of this
  // one.
  ASSERT_GT(pid, 0);
  EXPECT_EQ(sim->Request("GET", "/healthz").code, 200);
  sim.reset();
  // Signal 0 sends nothing and only asks whether the process exists. A child that has exited but
  // was not waited for still counts as existing, so ESRCH proves that the destructor reaped it.
  EXPECT_EQ(::kill(pid, 0), -1) << "the simulator is gone and reaped";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(SimProcessTest, StartFailureCarriesTheOutput) {
  std::unique_ptr<SimProcess> sim;
  // The child process rejects the flag and exits; Start has to put what the child printed into the
  // error, or the caller would not learn the cause.
  base::Error err = SimProcess::Start({.args = {"--no-such-flag=1"}}, &sim);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::HasSubstr("unknown flag --no-such-flag"));
  // A failed start leaves the pointer empty, which the null check in ServerTest's TearDown relies
  // on.
  EXPECT_FALSE(sim);
}

}  // namespace
}  // namespace corvane::sim
