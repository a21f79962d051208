#include "pkg/kubeapi/transport.h"

#include <linux/tcp.h>  // not <netinet/tcp.h>: its tcp_info lacks the byte counts
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "pkg/base/format.h"
#include "pkg/base/thread_name.h"
#include "pkg/log/log.h"

namespace corvane::kube {

namespace {

using std::chrono::steady_clock;

// A streamed body held back from a slow reader beyond this size pauses the
// transfer until the reader has caught up (HTTP/1.1). An HTTP/2 stream is
// not paused: with this libcurl a paused stream can stall its connection,
// and so every other transfer on it. It is ended instead once its reader
// is this far behind.
constexpr size_t kMaxBuffered = 8u << 20;
constexpr size_t kMaxBufferedHttp2 = 256u << 20;

// Idle easy handles kept for the next requests: about as many as the
// process has in flight at once with the default ten workers (their
// requests, the event sink's, the watches). Each that sent a body keeps
// some 80 kB of buffers.
constexpr size_t kIdleEasyHandles = 16;

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// The bytes the kernel has received on a TCP connection; nothing when it
// cannot tell (not TCP, or a kernel older than 4.1).
std::optional<uint64_t> BytesReceived(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return std::nullopt;
  return info.tcpi_bytes_received;
}

}  // namespace

void EasyHandleCleanup::operator()(CURL* h) const {
  if (pool) {
    pool->Put(h);
  } else {
    curl_easy_cleanup(h);
  }
}

EasyHandlePool::~EasyHandlePool() {
  for (CURL* h : idle_) curl_easy_cleanup(h);
}

EasyHandle EasyHandlePool::Get() {
  CURL* h = nullptr;
  {
    base::MutexLock lock(mu_);
    if (!idle_.empty()) {
      h = idle_.back();
      idle_.pop_back();
    }
  }
  if (!h) h = curl_easy_init();
  if (!h) return EasyHandle();
  return EasyHandle(h, EasyHandleCleanup{shared_from_this()});
}

void EasyHandlePool::Put(CURL* h) {
  // What the last request set (its body, headers, callbacks and the data
  // they point at) goes now, not when the handle is next used.
  curl_easy_reset(h);
  {
    base::MutexLock lock(mu_);
    if (idle_.size() < capacity_) {
      idle_.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(h);
}

size_t EasyHandlePool::idle() const {
  base::MutexLock lock(mu_);
  return idle_.size();
}

void Transfer::WaitFor(const base::Context& ctx, bool orBody) {
  if (ready(orBody)) return;
  // The callback holds no reference to this frame: it may run after we
  // have returned.
  std::weak_ptr<Transfer> weak = weak_from_this();
  auto cancel = [weak] {
    if (auto t = weak.lock()) t->transport_->Post({Transport::command::kCancel, t});
  };
  mu_.Unlock();
  // The context's cancellation and its deadline both run the callback.
  uint64_t id = ctx.OnCancel(cancel);
  mu_.Lock();
  while (!ready(orBody)) cv_.Wait(mu_);
  mu_.Unlock();
  ctx.RemoveCallback(id);
  mu_.Lock();
}

CURLcode Transfer::Wait(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  WaitFor(ctx, false);
  return result_;
}

bool Transfer::Read(const base::Context& ctx, std::string* chunk) {
  base::MutexLock lock(mu_);
  WaitFor(ctx, true);
  if (buffered_.empty()) return false;
  chunk->clear();
  chunk->swap(buffered_);
  if (paused_) {
    paused_ = false;
    lock.Unlock();
    transport_->Post({Transport::command::kResume, shared_from_this()});
  }
  return true;
}

CURLcode Transfer::result() const {
  base::MutexLock lock(mu_);
  return result_;
}

bool Transfer::connectionFoundDead() const {
  base::MutexLock lock(mu_);
  return foundDead_;
}

long Transfer::responseCode() const {
  base::MutexLock lock(mu_);
  return code_;
}

std::string Transfer::contentType() const {
  base::MutexLock lock(mu_);
  return contentType_;
}

namespace {

// The Content-Type of the answer `h` is reading; on the transport thread.
std::string ContentTypeOf(CURL* h) {
  char* type = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
  return type ? std::string(type) : std::string();
}

}  // namespace

// Runs on the transport thread.
size_t Transfer::OnBody(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  base::MutexLock lock(t->mu_);
  if (t->code_ == 0) {
    long version = 0;
    curl_easy_getinfo(t->easy(), CURLINFO_HTTP_VERSION, &version);
    t->http2_ = version == CURL_HTTP_VERSION_2_0;
    if (t->http2_) t->transport_->http2_ = true;
  }
  if (t->code_ == 0) {
    curl_easy_getinfo(t->easy(), CURLINFO_RESPONSE_CODE, &t->code_);
    t->contentType_ = ContentTypeOf(t->easy());
  }
  if (!t->http2_ && t->buffered_.size() >= kMaxBuffered) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->buffered_.size() >= kMaxBufferedHttp2) return 0;  // ends it: CURLE_WRITE_ERROR
  t->buffered_.append(data, len);
  // Woken after the lock is let go, so that the reader does not wake only
  // to wait for it. The transfer outlives this: the transport holds it.
  lock.Unlock();
  t->cv_.SignalAll();
  return len;
}

Transport::Transport(Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::RealClock()),
      handles_(std::make_shared<EasyHandlePool>(kIdleEasyHandles)) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  InitMulti(multi_, /*multiplex=*/true);
  InitMulti(ownMulti_, /*multiplex=*/false);
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  thread_ = std::thread([this] {
    base::SetThreadName("kube-api");
    Run();
  });
}

void Transport::InitMulti(multiState& m, bool multiplex) {
  m.transport = this;
  m.multi = curl_multi_init();
  curl_multi_setopt(m.multi, CURLMOPT_SOCKETFUNCTION, &Transport::OnSocket);
  curl_multi_setopt(m.multi, CURLMOPT_SOCKETDATA, &m);
  curl_multi_setopt(m.multi, CURLMOPT_TIMERFUNCTION, &Transport::OnTimer);
  curl_multi_setopt(m.multi, CURLMOPT_TIMERDATA, &m);
  curl_multi_setopt(m.multi, CURLMOPT_PIPELINING,
                    long(multiplex ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING));
}

Transport::~Transport() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  thread_.join();
  curl_share_cleanup(share_);
  close(wakeFd_);
}

TransferPtr Transport::Submit(EasyHandle easy, bool streamed, Connection connection) {
  TransferPtr t(new Transfer(this, std::move(easy), streamed, connection));
  Post({command::kAdd, t});
  return t;
}

void Transport::Post(command c) {
  {
    base::MutexLock lock(mu_);
    commands_.push_back(std::move(c));
    // Commands already queued have woken the thread, or will: it takes
    // them all at once, this one with them.
    if (commands_.size() > 1) return;
  }
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void Transport::Run() {
  for (;;) {
    std::deque<command> commands;
    bool stopping;
    {
      base::MutexLock lock(mu_);
      commands.swap(commands_);
      stopping = stopping_;
    }
    // Last resort: every request of the process waits on this loop, so a
    // fault costs at most the transfers it touched, never the loop.
    try {
      RunCommands(&commands);
      if (stopping) break;
      PollOnce();
      CollectFinished();
      CheckHealth(clock_.Now());
    } catch (const std::exception& e) {
      CLOG_ERROR("API transport: %s", e.what());
    }
  }
  if (check_) HealthCheckDone(CURLE_ABORTED_BY_CALLBACK);
  while (!running_.empty()) Finish(running_.begin()->second, CURLE_ABORTED_BY_CALLBACK);
  for (multiState* m : {&multi_, &ownMulti_}) {
    curl_multi_cleanup(m->multi);  // closes the pooled connections
    m->multi = nullptr;
  }
}

void Transport::RunCommands(std::deque<command>* commands) {
  for (command& c : *commands) {
    Transfer& t = *c.transfer;
    switch (c.kind) {
      case command::kAdd: {
        CURL* h = t.easy();
        t.killsAtStart_ = kills_;
        Attach(h);
        if (t.connection_ == Connection::kOwn) {
          curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
          curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
          curl_easy_setopt(h, CURLOPT_PIPEWAIT, 0L);
        }
        if (t.streamed_) {
          curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
          curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        }
        running_[h] = c.transfer;
        if (CURLMcode rc = curl_multi_add_handle(MultiOf(t).multi, h); rc != CURLM_OK) {
          CLOG_ERROR("cannot start an API request: %s", curl_multi_strerror(rc));
          Finish(c.transfer, CURLE_FAILED_INIT);
        }
        break;
      }
      case command::kCancel:
        if (running_.count(t.easy())) Finish(c.transfer, CURLE_ABORTED_BY_CALLBACK);
        break;
      case command::kResume:
        if (running_.count(t.easy())) curl_easy_pause(t.easy(), CURLPAUSE_CONT);
        break;
    }
  }
}

void Transport::Attach(CURL* h) {
  curl_easy_setopt(h, CURLOPT_SHARE, share_);
  curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);  // wait to multiplex rather than connect again
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Transport::OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Transport::OnCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
}

void Transport::PollOnce() {
  std::vector<pollfd> fds;
  fds.reserve(sockets_.size() + 1);
  fds.push_back({wakeFd_, POLLIN, 0});
  for (const auto& [s, st] : sockets_) {
    if (st.want == 0) continue;
    short events = 0;
    if (st.want & CURL_POLL_IN) events |= POLLIN;
    if (st.want & CURL_POLL_OUT) events |= POLLOUT;
    fds.push_back({s, events, 0});
  }
  // curl's timer runs on real time, the health check (due, or to be given
  // up) on the clock's: each gives how long poll may wait.
  std::chrono::nanoseconds wait = options_.maxSleep;
  for (const multiState* m : {&multi_, &ownMulti_}) {
    if (m->timerSet)
      wait = std::min<std::chrono::nanoseconds>(wait, m->timerAt - steady_clock::now());
  }
  if (auto check = HealthCheckDue())
    wait = std::min<std::chrono::nanoseconds>(wait, *check - clock_.Now());
  auto waitMs = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(wait),
                           std::chrono::milliseconds(0), options_.maxSleep);
  int n = poll(fds.data(), fds.size(), int(waitMs.count()));
  auto now = clock_.Now();
  int running = 0;
  if (n > 0) {
    if (fds[0].revents) {
      uint64_t v;
      while (read(wakeFd_, &v, sizeof v) > 0) {
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = sockets_.find(fds[i].fd);
      // curl let go of it meanwhile
      if (it == sockets_.end() || it->second.want == 0 || !it->second.owner) continue;
      if (fds[i].revents & POLLNVAL) {
        // Closed without a word to us (not one of our connections): forget
        // it rather than poll it in a loop.
        if (!it->second.ours) sockets_.erase(it);
        continue;
      }
      int flags = 0;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        flags |= CURL_CSELECT_IN;
        it->second.lastRead = now;
      }
      if (fds[i].revents & POLLOUT) flags |= CURL_CSELECT_OUT;
      if (fds[i].revents & POLLERR) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(it->second.owner->multi, fds[i].fd, flags, &running);
    }
  }
  for (multiState* m : {&multi_, &ownMulti_}) {
    if (m->timerSet && steady_clock::now() >= m->timerAt) {
      m->timerSet = false;
      curl_multi_socket_action(m->multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
  }
  NoteReads(now);
}

int Transport::OpenConnections() const {
  int n = 0;
  for (const auto& [s, st] : sockets_) n += st.ours;
  return n;
}

void Transport::NoteReads(base::Clock::TimePoint now) {
  // curl reads a connection whenever it acts on it, not only when poll saw
  // it readable (sending a request, or on its timer, it takes in what has
  // come): what the kernel received tells whether anything came.
  for (auto& [s, st] : sockets_) {
    if (!st.ours) continue;
    auto received = BytesReceived(s);
    if (received && *received != st.bytesReceived) {
      st.bytesReceived = *received;
      st.lastRead = now;
    }
  }
}

void Transport::CollectFinished() {
  for (multiState* m : {&multi_, &ownMulti_}) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // The message dies with the handle's removal: copy it first.
      CURL* h = msg->easy_handle;
      CURLcode rc = msg->data.result;
      if (h == check_.get()) {
        HealthCheckDone(rc);
        continue;
      }
      auto it = running_.find(h);
      if (it != running_.end()) Finish(it->second, rc);
    }
  }
}

void Transport::Finish(const TransferPtr& keep, CURLcode rc) {
  TransferPtr t = keep;  // `keep` may be the map entry erased below
  CURL* h = t->easy();
  running_.erase(h);
  long code = 0, version = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  std::string contentType = ContentTypeOf(h);
  if (rc == CURLE_OK && curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version) == CURLE_OK)
    http2_ = version == CURL_HTTP_VERSION_2_0;
  curl_multi_remove_handle(MultiOf(*t).multi, h);
  // The handle is cleaned up with the transfer, which may outlive the share.
  curl_easy_setopt(h, CURLOPT_SHARE, nullptr);
  bool dead = rc != CURLE_OK && rc != CURLE_ABORTED_BY_CALLBACK && kills_ != t->killsAtStart_;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // The pooled connections most likely lead where this one went silent.
    DropConnections(base::Clock::TimePoint::min(), "an API request timed out");
  }
  {
    base::MutexLock lock(t->mu_);
    t->done_ = true;
    t->result_ = rc;
    t->foundDead_ = dead;
    if (t->code_ == 0) {
      t->code_ = code;
      t->contentType_ = std::move(contentType);
    }
  }
  // After the lock is let go, so that the waiter does not wake only to wait
  // for it; `t` keeps the transfer alive meanwhile.
  t->cv_.SignalAll();
}

std::optional<base::Clock::TimePoint> Transport::HealthCheckDue() const {
  using Duration = base::Clock::TimePoint::duration;
  if (check_) return checkStart_ + std::chrono::duration_cast<Duration>(options_.pingTimeout);
  if (!options_.configureHealthCheck || !http2_) return std::nullopt;
  std::optional<base::Clock::TimePoint> due;
  for (const auto& [s, st] : sockets_) {
    if (!st.ours || st.want == 0) continue;
    auto at = st.lastRead + std::chrono::duration_cast<Duration>(options_.readIdleTimeout);
    if (!due || at < *due) due = at;
  }
  return due;
}

void Transport::CheckHealth(base::Clock::TimePoint now) {
  auto due = HealthCheckDue();
  if (!due || now < *due) return;
  if (check_) {
    // No answer within pingTimeout. Judged here, on the clock, rather than
    // by a curl time-out, so that a test's clock decides it too.
    HealthCheckDone(CURLE_OPERATION_TIMEDOUT);
    return;
  }
  EasyHandle check(curl_easy_init());
  if (!check) return;
  CURL* h = check.get();
  checkHeaders_ = options_.configureHealthCheck(h);
  Attach(h);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  checkStart_ = now;
  if (curl_multi_add_handle(multi_.multi, h) != CURLM_OK) {
    curl_slist_free_all(checkHeaders_);
    checkHeaders_ = nullptr;
    return;
  }
  check_ = std::move(check);
}

void Transport::HealthCheckDone(CURLcode rc) {
  curl_multi_remove_handle(multi_.multi, check_.get());
  curl_easy_setopt(check_.get(), CURLOPT_SHARE, nullptr);
  check_.reset();
  curl_slist_free_all(checkHeaders_);
  checkHeaders_ = nullptr;
  if (rc == CURLE_ABORTED_BY_CALLBACK) return;
  // Whatever answer came, it came on the connection it used, which has read
  // it since. A connection in use that read nothing since the check began
  // did not answer.
  DropConnections(checkStart_, rc == CURLE_OK ? "it read nothing while another answered"
                                              : "its health check got no answer");
}

void Transport::DropConnections(base::Clock::TimePoint silentSince, const char* why) {
  int dead = 0;
  for (const auto& [s, st] : sockets_) {
    if (st.ours && st.want != 0 && st.lastRead < silentSince) ++dead;
  }
  if (dead == 0 && silentSince != base::Clock::TimePoint::min()) return;
  int idle = 0;
  for (const auto& [s, st] : sockets_) {
    if (!st.ours) continue;
    if (st.want == 0) {
      ++idle;
    } else if (st.lastRead >= silentSince) {
      continue;
    }
    // Shutting down, not closing: curl still owns the descriptor and sees
    // the end of the stream at its next read.
    shutdown(s, SHUT_RDWR);
  }
  if (dead > 0) {
    ++kills_;
    CLOG_V_INFO(2, "closing %d silent connection(s) to the API server (%s) and %d idle one(s)",
                dead, why, idle);
  } else if (idle > 0) {
    CLOG_V_INFO(4, "closing %d idle connection(s) to the API server: %s", idle, why);
  }
}

int Transport::OnSocket(CURL* easy, curl_socket_t s, int what, void* multi, void*) {
  auto* m = static_cast<multiState*>(multi);
  Transport* t = m->transport;
  if (what == CURL_POLL_REMOVE) {
    auto it = t->sockets_.find(s);
    if (it == t->sockets_.end()) return 0;
    if (it->second.ours) {
      it->second.want = 0;
    } else {
      t->sockets_.erase(it);
    }
    return 0;
  }
  auto [it, added] = t->sockets_.try_emplace(s);
  // A connection taken up again is judged from now on, not from when it
  // last served.
  if (it->second.want == 0) it->second.lastRead = t->clock_.Now();
  it->second.want = what;
  if (it->second.ours && !it->second.owner && log::VEnabled(4, __FILE__)) {
    // Its first word from curl: it was opened for this transfer. Which
    // requests open connections tells why more than one is held.
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    CLOG_V_INFO(4, "connection to the API server opened for %s (%s); %d open", url ? url : "?",
                m == &t->ownMulti_ ? "its own" : "shared", t->OpenConnections());
  }
  it->second.owner = m;
  return 0;
}

int Transport::OnTimer(CURLM*, long timeoutMs, void* multi) {
  auto* m = static_cast<multiState*>(multi);
  if (timeoutMs < 0) {
    m->timerSet = false;
  } else {
    m->timerSet = true;
    m->timerAt = steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  return 0;
}

curl_socket_t Transport::OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transport*>(self);
  int fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (purpose == CURLSOCKTYPE_IPCXN && t->options_.tcpUserTimeout.count() > 0 &&
      (addr->family == AF_INET || addr->family == AF_INET6)) {
    // Data the peer does not acknowledge for this long ends the connection.
    unsigned int ms = unsigned(t->options_.tcpUserTimeout.count());
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  }
  socketState& st = t->sockets_[fd];
  st = socketState{};
  st.ours = true;
  st.lastRead = t->clock_.Now();
  return fd;
}

int Transport::OnCloseSocket(void* self, curl_socket_t s) {
  auto* t = static_cast<Transport*>(self);
  auto it = t->sockets_.find(s);
  if (it != t->sockets_.end()) {
    bool ours = it->second.ours;
    t->sockets_.erase(it);
    if (ours) CLOG_V_INFO(4, "connection to the API server closed; %d open", t->OpenConnections());
  }
  return close(s);
}

}  // namespace corvane::kube
