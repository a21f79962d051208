/*
 * Connects to a CSI driver's unix socket and treats the loss of that connection as the end of the
 * process. Connect dials on a helper thread with growing delays, and once the server has sent its
 * HTTP/2 settings the socket is handed to a gRPC channel. BeforeCall has to run ahead of a call:
 * it polls a duplicate of the socket and, if the peer is gone, goes through dial to lose, which
 * leaves the termination message and exits. What dial does depends on state_, which is guarded by
 * mu_, and exited_ wakes callers waiting for the exit.
 */
#include "pkg/driver/connection.h"

#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/grpc_code.h"
#include "pkg/base/thread_name.h"
#include "pkg/log/log.h"

namespace corvane::driver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTerminationMessage[] = "Lost connection to CSI driver, exiting";

std::string Errno(std::string_view op, std::string_view path, int err) {
  return base::Sprintf("%s unix %s: %s", op, path, std::strerror(err));
}

// Opens a stream socket to `path`, giving up at `deadline` when the
// listener's backlog is full.
base::Error DialUnix(const std::string& path, Clock::time_point deadline, int* out) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte must stay free for the closing NUL, which the zeroed addr supplies. With the 108
  // bytes of Linux the longest path is 107.
  if (path.size() >= sizeof addr.sun_path) return base::Errorf("dial unix %s: path too long", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::New(Errno("socket", path, errno));
  // A blocking connect waits for room in a full backlog no longer than the
  // send time-out.
  if (deadline != Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // A zero SO_SNDTIMEO means no limit at all, so a spent deadline has to return here and not
    // reach setsockopt.
    if (left.count() <= 0) {
      close(fd);
      return base::Error::DeadlineExceeded();
    }
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd);
    return base::Error::New(Errno("dial", path, err));
  }
  // The limit was meant for connect alone; zero removes it before the socket is passed on.
  timeval zero{};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero);
  *out = fd;
  return {};
}

// Waits until `deadline` for the first frame an HTTP/2 server sends, its
// SETTINGS, without consuming it: gRPC reads it afterwards. A peer that
// closes, stays silent or sends anything else is not a gRPC server.
base::Error AwaitServerSettings(int fd, Clock::time_point deadline) {
  unsigned char head[9];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0)
      return base::Error::New("no HTTP/2 settings from the server before the deadline");
    pollfd p{fd, POLLIN, 0};
    // The cast drops part of a millisecond. With 0.4 ms left the count is 0, and the added 1 makes
    // poll sleep instead of spinning.
    int r = poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno != EINTR) return base::Errorf("poll: %s", std::strerror(errno));
    if (r <= 0) continue;
    ssize_t n = recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0)
      return base::Error::New("connection closed by the server during the HTTP/2 handshake");
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return base::Errorf("read: %s", std::strerror(errno));
    }
    if (n < static_cast<ssize_t>(sizeof head)) {
      // The peeked bytes stay queued, so poll would return at once; the pause avoids a busy loop
      // until all nine bytes of the frame header are there.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // The type must be 4 (SETTINGS), without the ACK flag, on stream 0; the mask skips the
    // reserved top bit. A server answering "HTTP/1.1 " has 'P' in head[3] and is refused.
    bool settings = head[3] == 0x4 && (head[4] & 0x1) == 0 && (head[5] & 0x7f) == 0 &&
                    head[6] == 0 && head[7] == 0 && head[8] == 0;
    if (!settings)
      return base::Error::New("the server did not start with HTTP/2 settings: not a gRPC server");
    return {};
  }
}

}  // namespace

backoffSequence::backoffSequence(const Backoff& b) : b_(b), rng_(std::random_device{}()) {}

// The first delay is the base, without jitter. Later ones grow from the unjittered current_, so
// random spread does not build up: with base 1 s, multiplier 2 and jitter 0.2, the second lies
// between 1.6 s and 2.4 s. The cap comes before the spread, so a result can exceed max by the
// jitter share.
std::chrono::nanoseconds backoffSequence::Next() {
  if (first_) {
    first_ = false;
    current_ = b_.base;
    return current_;
  }
  current_ = std::min(
      b_.max, std::chrono::duration_cast<std::chrono::nanoseconds>(current_ * b_.multiplier));
  std::uniform_real_distribution<double> spread(1 - b_.jitter, 1 + b_.jitter);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(current_ * spread(rng_));
}

base::Error grpcError(int code, std::string_view desc) {
  return base::Error::Coded(
      base::kGrpcDomain, code,
      base::Sprintf("rpc error: code = %s desc = %s", base::GrpcCodeName(code), desc));
}

base::Error normalizeAddress(std::string_view addr, std::string* normalized, std::string* path) {
  std::string a(addr);
  if (a.rfind("/", 0) == 0) a = "unix://" + a;
  if (a.rfind("unix://", 0) != 0) {
    return base::Error::New("OnConnectionLoss callback only supported for unix:// addresses");
  }
  *path = a.substr(7);
  *normalized = std::move(a);
  return {};
}

void connectionLossExit(const Options& options) {
  const std::string& path = options.termination_log_path;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  base::Error err;
  if (fd < 0) {
    err = base::Errorf("open %s: %s", path, std::strerror(errno));
  } else {
    size_t len = sizeof kTerminationMessage - 1;
    if (write(fd, kTerminationMessage, len) != static_cast<ssize_t>(len)) {
      err = base::Errorf("write %s: %s", path, std::strerror(errno));
    }
    // An earlier write error is kept in preference to one from close.
    if (close(fd) != 0 && !err) err = base::Errorf("close %s: %s", path, std::strerror(errno));
  }
  if (err) {
    CLOG_ERRORS(err, "Failed to write a message to the termination logfile",
                {"terminationLogPath", path});
  }
  // Runs even when the termination file could not be written: that failure is logged but does not
  // stop the exit.
  CLOG_ERRORS(base::Error{}, kTerminationMessage);
  log::Flush(std::chrono::seconds(10));
  if (options.exit) {
    options.exit(1);
  } else {
    std::_Exit(1);  // the log is flushed already; no second wait
  }
}

base::Error connection::Connect(const base::Context& parent, std::string_view addr,
                                const Options& options, std::unique_ptr<connection>* out) {
  std::string address, path;
  if (auto err = normalizeAddress(addr, &address, &path)) return err;
  auto [ctx, cancel] = base::Context::WithTimeout(parent, options.connect_limit);
  std::unique_ptr<connection> conn(new connection(address, path, options));

  CLOG_V_INFOS(5, "Connecting", {"address", address});
  // The dial runs on a task of its own while this one reports progress.
  struct outcome {
    base::Mutex mu;
    base::CondVar cv;
    bool done GUARDED_BY(mu) = false;
    base::Error result GUARDED_BY(mu);
  } dialed;
  // ctx is copied by name because C++17 lambdas cannot capture a structured binding by reference.
  std::thread dialer([&, ctx = ctx] {
    base::SetThreadName("dialer");
    backoffSequence backoff(options.backoff);
    base::Error err;
    // Last resort: a fault in a dial attempt fails the connect, not the
    // process.
    try {
      while (!(err = ctx.Err())) {
        auto start = Clock::now();
        auto delay = backoff.Next();
        // The backoff delay is also the time limit of the attempt, cut short by the context's
        // deadline if that comes first.
        auto deadline = std::min(start + delay, ctx.Deadline().value_or(Clock::time_point::max()));
        if (!conn->attempt(deadline)) break;
        // Counted from the start of the attempt, so one that used up its whole delay is followed
        // by the next without a pause.
        ctx.WaitUntil(start + delay);
      }
    } catch (const std::exception& e) {
      err = base::Errorf("connecting to %s: %s", address, e.what());
    }
    base::MutexLock lock(dialed.mu);
    dialed.result = err;
    dialed.done = true;
    dialed.cv.SignalAll();
  });
  base::Error result;
  {
    base::MutexLock lock(dialed.mu);
    auto next_line = Clock::now() + options.still_connecting_interval;
    while (!dialed.done) {
      if (dialed.cv.WaitUntil(dialed.mu, next_line) || dialed.done) continue;
      CLOG_INFOS("Still connecting", {"address", address});
      // Stepping from the planned time rather than from now keeps the progress lines evenly
      // spaced.
      next_line += options.still_connecting_interval;
    }
    result = dialed.result;
  }
  // The thread uses conn, dialed and other locals by reference, so it must end before this
  // function returns.
  dialer.join();
  cancel();
  if (result) return result;
  *out = std::move(conn);
  return {};
}

// Needs mu_ held. It opens a socket only while connecting; in the other states it ends in the
// "reconnecting disabled" error, after running or awaiting the exit where one is due.
base::Error connection::dial(Clock::time_point deadline, int* fd) {
  switch (state_) {
    case state::kConnecting:
      if (auto err = DialUnix(path_, deadline, fd)) return err;
      // Set before the server's settings have been seen, so if that wait fails, the next attempt
      // finds kConnected and takes the connection as lost.
      state_ = state::kConnected;
      return {};
    case state::kConnected:
      lose();
      break;
    case state::kExiting:
      // Another call runs the exit, which ends the process: this one waits
      // for it instead of failing before the process is gone.
      while (state_ == state::kExiting) exited_.Wait(mu_);
      break;
    case state::kLost:
    case state::kClosed:
      break;
  }
  return base::Error::New("connection lost, reconnecting disabled");
}

// Entered and left with mu_ held, but releases it while the exit action runs, so other methods can
// proceed meanwhile. kExiting is set first so that a second caller waits in dial instead of
// starting another exit.
void connection::lose() {
  state_ = state::kExiting;
  mu_.Unlock();
  std::exception_ptr fault;
  try {
    CLOG_ERRORS(base::Error{}, "Lost connection", {"address", address_});
    connectionLossExit(options_);
  } catch (...) {
    fault = std::current_exception();
  }
  // Taken again before any rethrow, as the lock object in the caller will unlock it.
  mu_.Lock();
  // Only a test's exit action returns; the connection then stays lost.
  if (state_ == state::kExiting) state_ = state::kLost;
  exited_.SignalAll();
  if (fault) std::rethrow_exception(fault);
}

// Holds mu_ through the dial and the wait for settings, so channel() and BeforeCall block until
// the attempt ends.
base::Error connection::attempt(Clock::time_point deadline) {
  base::MutexLock lock(mu_);
  int fd = -1;
  if (auto err = dial(deadline, &fd)) return err;
  if (auto err = AwaitServerSettings(fd, deadline)) {
    close(fd);
    return err;
  }
  // A second descriptor for the same socket stays valid for polling whatever the channel does with
  // its own.
  watch_fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (watch_fd_ < 0) {
    int e = errno;
    close(fd);
    return base::Errorf("dup: %s", std::strerror(e));
  }
  grpc::ChannelArguments args;
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "localhost");
  // The channel takes over fd, so it is not closed here from now on.
  channel_ = grpc::CreateCustomInsecureChannelFromFd(address_, fd, args);
  return {};
}

// The zero time-out makes this a quick look that does not wait. Unread data alone does not count
// as gone, only a hang-up or error.
bool connection::peerGone() const {
  pollfd p{watch_fd_, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::shared_ptr<grpc::Channel> connection::channel() const {
  base::MutexLock lock(mu_);
  return channel_;
}

base::Error connection::BeforeCall(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  if (state_ == state::kClosed) {
    return grpcError(GRPC_STATUS_CANCELLED, "grpc: the client connection is closing");
  }
  if (state_ == state::kConnected && !peerGone()) return {};
  // The channel cannot use its socket any more: a reconnecting channel would
  // now ask the dialer for a new one, and so do we.
  int fd = -1;
  base::Error err = dial(ctx.Deadline().value_or(Clock::time_point::max()), &fd);
  if (!err) {
    // A broken invariant: dial opens sockets only while connecting, and
    // Connect hands out a connection only once it is connected.
    CLOG_FATAL("driver connection %s: a socket was opened after the connection was established",
               address_);
  }
  // Whatever the cause, a lost connection reaches the caller as UNAVAILABLE, while a closed one
  // gave CANCELLED above.
  return grpcError(GRPC_STATUS_UNAVAILABLE, err.message());
}

void connection::Close() {
  base::MutexLock lock(mu_);
  // Makes a second call harmless, such as the destructor's after an explicit Close.
  if (state_ == state::kClosed) return;
  state_ = state::kClosed;
  // Callers waiting in dial for the exit recheck state_, see kClosed and return their error.
  exited_.SignalAll();
  // Drops only this reference; a caller still holding the result of channel() keeps the channel
  // alive.
  channel_.reset();
  if (watch_fd_ >= 0) close(watch_fd_);
  watch_fd_ = -1;
}

connection::~connection() { Close(); }

}  // namespace corvane::driver
