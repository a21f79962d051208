// Transport runs every HTTP transfer of one API client on a thread of its
// own that owns the curl multi handles, so that no curl handle, share or
// connection is ever used by two threads at once. Over HTTP/2 all transfers
// multiplex on one connection; over HTTP/1.1 the multi handle keeps as many
// connections as the transfers need.
//
// A transfer may ask for a connection of its own (Connection::kOwn), made
// for it and closed when it ends. Such transfers run in a second multi
// handle, whose connections the others never see: this libcurl keeps one
// word per server on whether its connections multiplex, and the last
// connection to finish its handshake sets it. A connection of its own in
// HTTP/1.1 beside the shared HTTP/2 one set it to "no", so that every
// request made until the next HTTP/2 handshake found the shared connection
// busy and opened one more; the watches that went over those kept them
// open for good.
//
// A caller configures an easy handle that no other thread sees, submits it,
// and waits for it to end (or reads a streamed body while it runs). Submit
// takes the handle over for good: the Transfer owns it, lends it to the
// transport thread while it runs and cleans it up when the last reference
// to the Transfer goes. The caller may read it (Transfer::easy) once the
// transfer has ended, and never frees it.
//
// Connections that go silent are found here: over HTTP/2, when nothing has
// been read from a connection in use for `readIdleTimeout`, a cheap request
// checks it, and a connection that does not answer within `pingTimeout` is
// shut down so that every stream on it fails over to a new one. With the
// defaults a dead connection is found at most 25 s after it last brought
// anything, and a live one that is quiet gets one check every 15 s. After
// any connection was found dead, or a transfer timed out, the idle pooled
// connections are dropped too: they most likely share the dead path.
//
// All methods are thread-safe.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"

namespace corvane::kube {

class EasyHandlePool;

// Cleans an easy handle up, or, when it came from a pool, hands it back
// there reset to curl's defaults.
struct EasyHandleCleanup {
  std::shared_ptr<EasyHandlePool> pool;  // null: the handle is cleaned up
  void operator()(CURL* h) const;
};
// An easy handle and the duty to clean it up (or give it back).
using EasyHandle = std::unique_ptr<CURL, EasyHandleCleanup>;

// Easy handles kept for the next request rather than made afresh: a handle
// that served keeps its receive and send buffers, so a request does not
// allocate and free them (some 80 kB) each time. Handles come back reset
// (curl_easy_reset: every option at curl's default), so a request
// configures its handle as it would a new one. Thread-safe.
class EasyHandlePool : public std::enable_shared_from_this<EasyHandlePool> {
 public:
  // Keeps at most `capacity` idle handles; more are cleaned up.
  explicit EasyHandlePool(size_t capacity) : capacity_(capacity) {}
  ~EasyHandlePool();
  EasyHandlePool(const EasyHandlePool&) = delete;
  EasyHandlePool& operator=(const EasyHandlePool&) = delete;

  // An idle handle, or a new one; null when curl cannot make one. It comes
  // back here when its owner lets go of it.
  EasyHandle Get();
  // Resets `h` and keeps it, or cleans it up when enough are kept.
  void Put(CURL* h);
  size_t idle() const;

 private:
  const size_t capacity_;
  mutable base::Mutex mu_;
  std::vector<CURL*> idle_ GUARDED_BY(mu_);
};

class Transport;

// Which connections a transfer may use.
enum class Connection {
  kShared,  // any the transport keeps (over HTTP/2, the one every transfer shares)
  kOwn,     // one made for it alone and closed when it ends
};

// One transfer in the transport. Made by Transport::Submit.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  // Waits until the transfer has ended; cancels it (and still waits for the
  // transport to let go of it, which takes no time) when `ctx` is cancelled
  // or its deadline passes first. Returns curl's result.
  CURLcode Wait(const base::Context& ctx);

  // For streamed transfers: waits for body bytes and moves them into
  // `*chunk`. False once the transfer has ended and every byte was taken,
  // or when `ctx` ended it. A reader that falls far behind pauses the
  // transfer (HTTP/1.1) or, very far, ends it with CURLE_WRITE_ERROR.
  bool Read(const base::Context& ctx, std::string* chunk);

  // Valid once the transfer has ended.
  CURLcode result() const;
  // True when the transport shut the connection down under the transfer
  // because the connection had gone silent.
  bool connectionFoundDead() const;
  // The HTTP status, as soon as the first body bytes came (streamed
  // transfers), or once the transfer has ended.
  long responseCode() const;
  // The answer's Content-Type ("" when it has none), known when the
  // response code is.
  std::string contentType() const;
  // The easy handle, for curl_easy_getinfo once the transfer has ended.
  // The Transfer still owns it.
  CURL* easy() const { return easy_.get(); }

 private:
  friend class Transport;
  Transfer(Transport* transport, EasyHandle easy, bool streamed, Connection connection)
      : transport_(transport),
        easy_(std::move(easy)),
        streamed_(streamed),
        connection_(connection) {}
  // Waits until the transfer is done or, with `orBody`, until body bytes
  // are buffered; cancels the transfer when `ctx` ends first. Lets go of
  // mu_ while it registers with `ctx` and while it waits.
  void WaitFor(const base::Context& ctx, bool orBody) REQUIRES(mu_);
  bool ready(bool orBody) const REQUIRES(mu_) { return done_ || (orBody && !buffered_.empty()); }
  static size_t OnBody(char* data, size_t size, size_t n, void* self);

  // Constant after construction.
  Transport* const transport_;
  const EasyHandle easy_;
  const bool streamed_;
  const Connection connection_;
  // Only the transport thread touches these while the transfer runs.
  uint64_t killsAtStart_ = 0;
  bool http2_ = false;  // the answer came over HTTP/2
  // State below is protected by mu_.
  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  CURLcode result_ GUARDED_BY(mu_) = CURLE_OK;
  bool foundDead_ GUARDED_BY(mu_) = false;
  long code_ GUARDED_BY(mu_) = 0;
  std::string contentType_ GUARDED_BY(mu_);
  std::string buffered_ GUARDED_BY(mu_);  // streamed body bytes not yet read
  // The body is held back until Read takes what is buffered.
  bool paused_ GUARDED_BY(mu_) = false;
};
using TransferPtr = std::shared_ptr<Transfer>;

class Transport {
 public:
  struct Options {
    // What the health checks read the time from: when a connection last
    // read, when a check is due and when it is given up. curl's own timers
    // and poll's waits run on real time. Null: the real clock.
    base::Clock* clock = nullptr;
    // HTTP/2: a connection in use from which nothing was read for this long
    // is checked, and shut down when the check gets no answer within
    // `pingTimeout`. readIdleTimeout is also the least time between two
    // checks of a quiet connection: an answer is a read.
    std::chrono::nanoseconds readIdleTimeout{std::chrono::seconds(15)};
    std::chrono::nanoseconds pingTimeout{std::chrono::seconds(10)};
    // The longest the thread sleeps when nothing is due. A test that moves
    // a fake clock sets it short, so that the thread soon sees the new time.
    std::chrono::milliseconds maxSleep{std::chrono::seconds(60)};
    // Makes the health-check request on a fresh easy handle (URL, TLS
    // settings that match the other transfers so that it can share their
    // connection). Returns the header list to free afterwards. Runs on the
    // transport thread; must not block. Null: no health checks.
    std::function<curl_slist*(CURL*)> configureHealthCheck;
    // TCP_USER_TIMEOUT of every connection: unacknowledged data for this
    // long ends it. Zero leaves the kernel's default.
    std::chrono::milliseconds tcpUserTimeout{std::chrono::seconds(30)};
  };

  explicit Transport(Options options);
  // Ends every transfer still running (their result: CURLE_ABORTED_BY_CALLBACK)
  // and joins the thread.
  ~Transport();

  // Takes `easy` (configured) over for good and starts it on the transport
  // thread, over the connections `connection` allows. A streamed transfer
  // delivers its body through Read; any other keeps the write callback the
  // caller set.
  TransferPtr Submit(EasyHandle easy, bool streamed, Connection connection = Connection::kShared);

  // A reset easy handle for a request, from the handles earlier requests
  // let go of; null when curl cannot make one.
  EasyHandle NewEasyHandle() { return handles_->Get(); }

 private:
  friend class Transfer;
  struct command {
    enum Kind { kAdd, kCancel, kResume } kind;
    TransferPtr transfer;
  };
  // A multi handle and its timer.
  struct multiState {
    Transport* transport = nullptr;
    CURLM* multi = nullptr;
    std::chrono::steady_clock::time_point timerAt{};  // curl's timer, on real time
    bool timerSet = false;
  };
  struct socketState {
    multiState* owner = nullptr;  // the multi handle that watches it, once one does
    bool ours = false;  // a connection we opened for curl (not, say, the resolver's pipe)
    int want = 0;       // CURL_POLL_* curl asked for; 0 while curl does not watch it
    base::Clock::TimePoint lastRead;  // on clock_
    uint64_t bytesReceived = 0;       // by the kernel, when last looked at
  };

  void Post(command c);
  void Run();
  // Sets up `m`'s multi handle, multiplexing or not.
  void InitMulti(multiState& m, bool multiplex);
  multiState& MultiOf(const Transfer& t) {
    return t.connection_ == Connection::kOwn ? ownMulti_ : multi_;
  }
  void RunCommands(std::deque<command>* commands);
  // Makes `h` share TLS sessions and connections with every other transfer
  // and lets us watch the connections it opens.
  void Attach(CURL* h);
  void PollOnce();
  // Marks the connections that received anything since the last look as
  // read at `now`.
  void NoteReads(base::Clock::TimePoint now);
  int OpenConnections() const;
  void CollectFinished();
  void Finish(const TransferPtr& t, CURLcode rc);
  // While a check runs, when it is given up; else when a connection in use
  // will have been quiet for long enough to be checked; nothing while no
  // check can be made.
  std::optional<base::Clock::TimePoint> HealthCheckDue() const;
  void CheckHealth(base::Clock::TimePoint now);
  void HealthCheckDone(CURLcode rc);
  void DropConnections(base::Clock::TimePoint silentSince, const char* why);

  static int OnSocket(CURL*, curl_socket_t s, int what, void* multi, void*);
  static int OnTimer(CURLM*, long timeoutMs, void* multi);
  static curl_socket_t OnOpenSocket(void* self, curlsocktype, curl_sockaddr* addr);
  static int OnCloseSocket(void* self, curl_socket_t s);

  // Constant after construction.
  const Options options_;
  base::Clock& clock_;
  // Shared with the handles it lent, which may outlive the transport.
  const std::shared_ptr<EasyHandlePool> handles_;
  int wakeFd_ = -1;  // an eventfd that Post writes to wake the thread
  // Only the transport thread touches the state below (after construction).
  multiState multi_;     // the shared connections, and the health check
  multiState ownMulti_;  // transfers on connections of their own
  CURLSH* share_ = nullptr;  // TLS sessions, so that new connections resume them
  std::map<curl_socket_t, socketState> sockets_;  // every socket curl has open
  std::map<CURL*, TransferPtr> running_;
  bool http2_ = false;  // the server answered over HTTP/2
  EasyHandle check_;  // the health check in flight
  curl_slist* checkHeaders_ = nullptr;
  base::Clock::TimePoint checkStart_{};  // on clock_
  uint64_t kills_ = 0;  // times connections were shut down as dead
  // State below is protected by mu_.
  base::Mutex mu_;
  std::deque<command> commands_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};
using TransportPtr = std::unique_ptr<Transport>;

}  // namespace corvane::kube
