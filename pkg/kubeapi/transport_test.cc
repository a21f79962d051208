// The transport's health checks over HTTP/2, on a fake clock: a quiet live
// connection is checked once per readIdleTimeout (measured from its last
// read) and kept; a frozen one is shut down pingTimeout after its check
// began, 25 s after its last read with the defaults, and its streams end.
// The connection runs from the transport through a faulty proxy to nghttpx
// before the API server simulator. Also: a transfer on a connection of its
// own leaves the shared one shared, and handles come back reset.
#include "pkg/kubeapi/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "tests/fakes/fake_clock.h"
#include "tests/fakes/objects.h"
#include "tests/fakes/wait.h"
#include "tests/net/connections.h"
#include "tests/net/faulty_proxy.h"
#include "tests/net/http2_front.h"
#include "tools/apiserver-sim/sim_process.h"

namespace corvane::kube {
namespace {

using namespace std::chrono_literals;

// Long enough for the transport thread to act on a step of the clock that
// should (wrongly) make it act; it polls the clock every millisecond here.
constexpr auto kQuiet = 200ms;

class TransportHealthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::Error err = sim::SimProcess::Start(&sim_);
    ASSERT_FALSE(err) << err.message();
    err = testnet::Http2Front::Start(*sim_, &front_);
    ASSERT_FALSE(err) << err.message();
  }
  static void TearDownTestSuite() {
    front_.reset();
    sim_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(sim_ && front_);
    base::Error err = testnet::FaultyProxy::Start(front_->port(), &proxy_);
    ASSERT_FALSE(err) << err.message();
    auth_ = curl_slist_append(nullptr, ("Authorization: Bearer " + sim_->token()).c_str());
    Transport::Options o;  // the default time-outs
    o.clock = &clock_;
    o.maxSleep = 1ms;
    o.configureHealthCheck = [this](CURL* h) {
      ++checks_;
      Configure(h, "/healthz");
      // HEAD: the answer is its headers alone, so that it has been read
      // whole when the blank line after them comes.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &answers_);
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION,
                       +[](char* line, size_t size, size_t n, void* answers) {
                         if (size * n == 2 && line[0] == '\r') ++*static_cast<std::atomic<int>*>(answers);
                         return size * n;
                       });
      return nullptr;
    };
    transport_ = std::make_unique<Transport>(o);
    // One answer over HTTP/2 first: only then are there checks to make.
    TransferPtr t = transport_->Submit(Request("/healthz"), /*streamed=*/false);
    ASSERT_EQ(t->Wait(base::Context::Background()), CURLE_OK);
  }
  void TearDown() override {
    transport_.reset();  // ends the watch, and so its reader
    if (reader_.joinable()) reader_.join();
    proxy_.reset();
    curl_slist_free_all(auth_);
  }

  void Configure(CURL* h, const std::string& path) {
    curl_easy_setopt(h, CURLOPT_URL, (proxy_->url() + path).c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, sim_->ca_file().c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION,
                     +[](char*, size_t size, size_t n, void*) { return size * n; });
  }
  EasyHandle Request(const std::string& path) {
    EasyHandle h(curl_easy_init());
    Configure(h.get(), path);
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, auth_);
    return h;
  }

  // Opens a watch of PVs, read on a thread of its own, and waits until it
  // has brought the event of a PV made for it: whatever the server sent
  // before has come too.
  void Watch() {
    watch_ = transport_->Submit(Request("/api/v1/persistentvolumes?watch=1"), /*streamed=*/true);
    reader_ = std::thread([this] {
      std::string chunk;
      while (watch_->Read(base::Context::Background(), &chunk)) {
        std::lock_guard<std::mutex> lock(mu_);
        read_ += chunk;
      }
      ended_ = true;
    });
    base::Error err = sim_->WaitForWatches("persistentvolumes", 1, 10s);
    ASSERT_FALSE(err) << err.message();
    ASSERT_NO_FATAL_FAILURE(Event());
  }
  // Makes a PV and waits until the watch has brought its event.
  void Event() {
    static int n = 0;
    std::string name = "pv-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    base::Error err = sim_->Create("/api/v1/persistentvolumes",
                                   fakes::PvJson(name, "disk.csi.example", "vol-" + name));
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(fakes::Eventually(
        [&] {
          std::lock_guard<std::mutex> lock(mu_);
          return read_.find("\"" + name + "\"") != std::string::npos;
        },
        10s));
  }

  static inline std::unique_ptr<sim::SimProcess> sim_;
  static inline std::unique_ptr<testnet::Http2Front> front_;
  std::unique_ptr<testnet::FaultyProxy> proxy_;
  curl_slist* auth_ = nullptr;
  fakes::FakeClock clock_;
  std::atomic<int> checks_{0};   // health checks begun
  std::atomic<int> answers_{0};  // and answered
  TransportPtr transport_;
  TransferPtr watch_;
  std::thread reader_;
  std::mutex mu_;
  std::string read_;  // GUARDED_BY(mu_): what the watch brought
  std::atomic<bool> ended_{false};
};

TEST_F(TransportHealthTest, QuietLiveConnectionIsCheckedOncePerReadIdleTimeout) {
  Watch();
  // A read 10 s in puts the check off until 15 s after it.
  clock_.Step(10s);
  Event();
  clock_.Step(15s - 1ms);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(checks_, 0);
  clock_.Step(1ms);
  ASSERT_TRUE(fakes::Eventually([&] { return answers_ == 1; }, 10s));
  std::this_thread::sleep_for(kQuiet);
  // The answer is a read: the next check comes 15 s after it, not sooner.
  for (int round = 2; round <= 4; ++round) {
    SCOPED_TRACE(round);
    clock_.Step(15s - 1ms);
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(checks_, round - 1);
    clock_.Step(1ms);
    ASSERT_TRUE(fakes::Eventually([&] { return answers_ == round; }, 10s));
    EXPECT_EQ(checks_, round);
    std::this_thread::sleep_for(kQuiet);  // the transport is done with it
  }
  EXPECT_FALSE(ended_) << "DEBUG rc " << (ended_ ? curl_easy_strerror(watch_->result()) : "") << " dead " << (ended_ ? watch_->connectionFoundDead() : false);
  EXPECT_EQ(proxy_->accepted(), 1);  // never replaced
}

TEST_F(TransportHealthTest, FrozenConnectionIsShutDown25sAfterItsLastRead) {
  Watch();
  proxy_->FreezeOpenConnections();
  clock_.Step(15s);
  ASSERT_TRUE(fakes::Eventually([&] { return checks_ == 1; }, 10s));
  clock_.Step(10s - 1ms);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_FALSE(ended_) << "given up before pingTimeout";
  clock_.Step(1ms);
  ASSERT_TRUE(fakes::Eventually([&] { return ended_.load(); }, 10s));
  EXPECT_NE(watch_->result(), CURLE_OK);
  EXPECT_TRUE(watch_->connectionFoundDead());
  EXPECT_EQ(checks_, 1);
  EXPECT_EQ(answers_, 0);

  // A new request goes over a new connection, which is then checked afresh.
  TransferPtr t = transport_->Submit(Request("/healthz"), /*streamed=*/false);
  EXPECT_EQ(t->Wait(base::Context::Background()), CURLE_OK);
  EXPECT_EQ(proxy_->accepted(), 2);
}

// A transfer on a connection of its own in HTTP/1.1, made while a watch
// keeps the shared HTTP/2 connection busy, leaves that connection the one
// every later request takes, several at once too; its own is closed when
// it ends. (With one multi handle for both, this libcurl took the HTTP/1.1
// handshake as the server's word that its connections do not multiplex,
// and each request found the shared one busy and opened another.)
TEST_F(TransportHealthTest, ConnectionOfItsOwnLeavesTheSharedOneShared) {
  Watch();
  auto version = [](const TransferPtr& t) {
    long v = 0;
    curl_easy_getinfo(t->easy(), CURLINFO_HTTP_VERSION, &v);
    return v;
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    EasyHandle h = Request("/healthz");
    curl_easy_setopt(h.get(), CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    TransferPtr own = transport_->Submit(std::move(h), /*streamed=*/false, Connection::kOwn);
    ASSERT_EQ(own->Wait(base::Context::Background()), CURLE_OK);
    EXPECT_EQ(version(own), CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(proxy_->accepted(), 1 + round);

    std::vector<TransferPtr> shared;
    for (int i = 0; i < 4; ++i)
      shared.push_back(transport_->Submit(Request("/healthz"), /*streamed=*/false));
    for (const TransferPtr& t : shared) {
      ASSERT_EQ(t->Wait(base::Context::Background()), CURLE_OK);
      EXPECT_EQ(version(t), CURL_HTTP_VERSION_2_0);
    }
    EXPECT_EQ(proxy_->accepted(), 1 + round) << "a request opened a connection of its own";
    EXPECT_EQ(testnet::TcpConnections(getpid(), proxy_->port()), 1);
  }
  EXPECT_FALSE(ended_);
}

// A handle that served one request comes back for the next with nothing
// of it left: a PATCH with a body, its headers and its callbacks, then a
// plain GET on the same handle is a GET without a body.
TEST_F(TransportHealthTest, HandlesComeBackResetForTheNextRequest) {
  std::string body;
  EasyHandle h = transport_->NewEasyHandle();
  ASSERT_TRUE(h);
  CURL* first = h.get();
  Configure(first, "/api/v1/persistentvolumes/nowhere");
  curl_easy_setopt(first, CURLOPT_HTTPHEADER, auth_);
  curl_easy_setopt(first, CURLOPT_CUSTOMREQUEST, "PATCH");
  curl_easy_setopt(first, CURLOPT_COPYPOSTFIELDS, "{\"metadata\":{}}");
  TransferPtr t = transport_->Submit(std::move(h), /*streamed=*/false);
  ASSERT_EQ(t->Wait(base::Context::Background()), CURLE_OK);
  EXPECT_NE(t->responseCode(), 200);  // no such volume
  t.reset();  // the last owner lets go: the handle goes back

  EasyHandle again = transport_->NewEasyHandle();
  ASSERT_EQ(again.get(), first);
  Configure(again.get(), "/api/v1/persistentvolumes");
  curl_easy_setopt(again.get(), CURLOPT_HTTPHEADER, auth_);
  curl_easy_setopt(again.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(again.get(), CURLOPT_WRITEFUNCTION,
                   +[](char* data, size_t size, size_t n, void* out) {
                     static_cast<std::string*>(out)->append(data, size * n);
                     return size * n;
                   });
  t = transport_->Submit(std::move(again), /*streamed=*/false);
  ASSERT_EQ(t->Wait(base::Context::Background()), CURLE_OK);
  char* method = nullptr;
  curl_easy_getinfo(t->easy(), CURLINFO_EFFECTIVE_METHOD, &method);
  EXPECT_STREQ(method, "GET");
  curl_off_t sent = -1;
  curl_easy_getinfo(t->easy(), CURLINFO_SIZE_UPLOAD_T, &sent);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(t->responseCode(), 200);
  EXPECT_NE(body.find("\"PersistentVolumeList\""), std::string::npos) << body;
}

}  // namespace
}  // namespace corvane::kube
