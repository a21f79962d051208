/*
 * Runs a poll loop on one thread that accepts connections, opens a matching one to the target and
 * copies bytes both ways. Freeze, cut and stop are requests: the caller sets a flag under mu_ and
 * writes to the eventfd, and the loop acts on it at the top of its next round. This keeps conns_
 * with the loop's thread, without a lock, until the destructor has joined it.
 */
#include "tests/net/faulty_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/format.h"

namespace corvane::testnet {

base::Error FaultyProxy::Start(int targetPort, std::unique_ptr<FaultyProxy>* out) {
  std::unique_ptr<FaultyProxy> p(new FaultyProxy());
  p->targetPort_ = targetPort;
  p->listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so the kernel picks a free one and getsockname reads it back.
  if (bind(p->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(p->listenFd_, 64) != 0 ||
      getsockname(p->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Errorf("proxy: cannot listen: %s", strerror(errno));
  }
  p->port_ = ntohs(addr.sin_port);
  p->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Moving the unique_ptr into *out does not move the object, so this pointer stays valid for the
  // thread.
  FaultyProxy* raw = p.get();
  p->thread_ = std::thread([raw] { raw->Run(); });
  *out = std::move(p);
  return {};
}

FaultyProxy::~FaultyProxy() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  // Joined before the sockets are closed, since the loop uses them until it returns.
  thread_.join();
  for (conn& c : conns_) Close(c);
  close(listenFd_);
  close(wakeFd_);
}

void FaultyProxy::FreezeOpenConnections() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    freeze_ = true;
  }
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

// Needs no wake-up: Accept reads the flag when the next connection arrives.
void FaultyProxy::SetBlackHole(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  blackHole_ = on;
}

void FaultyProxy::CutAll() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    cut_ = true;
  }
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void FaultyProxy::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      if (freeze_) {
        for (conn& c : conns_) c.frozen = true;
        freeze_ = false;
      }
      if (cut_) {
        for (conn& c : conns_) Close(c);
        conns_.clear();
        cut_ = false;
      }
    }
    // Slot 0 is the wake-up, slot 1 the listener, and connection i has its client at 2 + 2i and
    // its upstream at 3 + 2i.
    std::vector<pollfd> fds = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const conn& c : conns_) {
      fds.push_back({c.client, POLLIN, 0});
      fds.push_back({c.upstream, POLLIN, 0});  // -1 is ignored by poll
    }
    if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
    if (fds[0].revents) {
      uint64_t v;
      (void)!read(wakeFd_, &v, sizeof v);
    }
    if (fds[1].revents) Accept();
    std::vector<conn> live;
    // Accept may just have added connections that have no slot in fds. With two polled connections
    // fds has 6 entries, so i = 2 stops the loop.
    for (size_t i = 0; i < conns_.size() && 2 + 2 * i < fds.size(); ++i) {
      conn& c = conns_[i];
      bool ok = true;
      // Such connections are still read, so the sender's data is acknowledged and then dropped.
      bool discard = c.frozen || c.upstream < 0;
      if (fds[2 + 2 * i].revents) ok = Forward(c.client, c.upstream, discard);
      if (ok && c.upstream >= 0 && fds[3 + 2 * i].revents)
        ok = Forward(c.upstream, c.client, discard);
      if (ok) {
        live.push_back(c);
      } else {
        Close(c);
      }
    }
    // Connections accepted in this round come after the polled ones.
    for (size_t i = (fds.size() - 2) / 2; i < conns_.size(); ++i) live.push_back(conns_[i]);
    conns_.swap(live);
  }
}

void FaultyProxy::Accept() {
  int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // Counted before the target is tried, so a connection the target refuses counts too.
  ++accepted_;
  bool blackHole;
  {
    std::lock_guard<std::mutex> lock(mu_);
    blackHole = blackHole_;
  }
  conn c;
  c.client = fd;
  if (!blackHole) {
    c.upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(targetPort_));
    if (connect(c.upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Close(c);
      return;
    }
  }
  conns_.push_back(c);
}

bool FaultyProxy::Forward(int from, int to, bool discard) {
  char buf[16384];
  ssize_t n = read(from, buf, sizeof buf);
  // End of stream and a read error both end the whole connection; half-closed ones are not kept.
  if (n <= 0) return false;
  if (discard) return true;
  for (ssize_t off = 0; off < n;) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE, which by default ends the process.
    ssize_t w = send(to, buf + off, size_t(n - off), MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

void FaultyProxy::Close(conn& c) {
  if (c.client >= 0) close(c.client);
  if (c.upstream >= 0) close(c.upstream);
  // With -1 in place, a second Close cannot hit a descriptor number that has been reused.
  c.client = c.upstream = -1;
}

}  // namespace corvane::testnet
