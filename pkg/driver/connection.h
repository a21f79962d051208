// connection is the gRPC connection to the driver, over a Unix socket that
// corvane dials itself. Its dialer opens a socket only until one has been
// accepted: the first dial after that means the socket was lost, and runs the
// connection-loss exit instead.
//
// gRPC channels made from a descriptor never reconnect and cannot report
// their state, so the connection watches a duplicate of the descriptor: before
// each call, a hang-up seen on it means the driver went away, and the call then
// asks the dialer for a new socket, exactly as a reconnecting channel would.
// All methods are thread-safe.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/driver/csi_client.h"

namespace corvane::driver {

// Turns an absolute path into "unix://" form; returns the normalised address
// and the socket path, or the error for addresses other than Unix sockets.
base::Error normalizeAddress(std::string_view addr, std::string* normalized, std::string* path);

// The error of a failed gRPC call, as the gRPC client renders a status:
// "rpc error: code = <code name> desc = <desc>", classified in
// base::kGrpcDomain with the code.
base::Error grpcError(int code, std::string_view desc);

// The delays of successive connection attempts: the first is exactly the
// base delay, later ones grow by the multiplier up to the maximum and are
// spread evenly by the jitter. Not thread-safe.
class backoffSequence {
 public:
  explicit backoffSequence(const Backoff& b);
  std::chrono::nanoseconds Next();

 private:
  const Backoff b_;
  std::mt19937_64 rng_;
  bool first_ = true;
  std::chrono::nanoseconds current_{0};
};

// Writes the termination message, logs, flushes and calls `exit(1)`.
void connectionLossExit(const Options& options);

class connection {
 public:
  // The connect step: dials `addr` with back-off until a socket accepts and
  // the driver answers the HTTP/2 handshake, or until the earlier of `ctx`'s
  // deadline and options.connect_limit.
  static base::Error Connect(const base::Context& ctx, std::string_view addr,
                             const Options& options, std::unique_ptr<connection>* conn);
  ~connection();

  // The channel for calls; null after Close.
  std::shared_ptr<grpc::Channel> channel() const EXCLUDES(mu_);
  // Run before every call: no error when the connection is usable. A
  // connection found broken runs the dialer (and so the connection-loss
  // exit); an error is returned only when that exit came back.
  base::Error BeforeCall(const base::Context& ctx) EXCLUDES(mu_);
  void Close() EXCLUDES(mu_);

  const std::string& address() const { return address_; }

 private:
  connection(std::string address, std::string path, Options options)
      : address_(std::move(address)), path_(std::move(path)), options_(std::move(options)) {}

  // Where the connection stands. Every change is made under mu_:
  //   kConnecting -> kConnected  dial opened a socket
  //   kConnected  -> kExiting    dial was asked for another socket: the one
  //                              opened before was lost
  //   kExiting    -> kLost       the connection-loss exit came back (only a
  //                              test's exit does)
  //   any         -> kClosed     Close
  enum class state {
    kConnecting,  // no socket opened yet; dial opens one
    kConnected,   // a socket was opened (even if its handshake then failed)
    kExiting,     // the connection-loss exit runs, without mu_; callers wait
    kLost,        // dial refuses to open sockets from now on
    kClosed,      // calls fail as cancelled
  };

  // The dialer: opens a new socket to path_ within `deadline` while
  // connecting; once a socket was opened, runs the loss reaction instead
  // (letting go of mu_ while it runs) and fails.
  base::Error dial(base::Context::TimePoint deadline, int* fd) REQUIRES(mu_);
  // The loss reaction: the "Lost connection" line and the connection-loss
  // exit, which flushes the log for up to 10 s and ends the process. Runs
  // with mu_ released, so that nothing waits on the lock meanwhile.
  void lose() REQUIRES(mu_);
  // One connection attempt: dial, then wait for the driver's HTTP/2 SETTINGS.
  base::Error attempt(base::Context::TimePoint deadline) EXCLUDES(mu_);
  // True when the watched socket has hung up.
  bool peerGone() const REQUIRES(mu_);

  // Constant after construction.
  const std::string address_;  // "unix://" form, for logs
  const std::string path_;     // socket path
  const Options options_;

  // State below is protected by mu_.
  mutable base::Mutex mu_;
  base::CondVar exited_;  // the state left kExiting
  state state_ GUARDED_BY(mu_) = state::kConnecting;
  int watch_fd_ GUARDED_BY(mu_) = -1;  // duplicate of the descriptor gRPC owns
  std::shared_ptr<grpc::Channel> channel_ GUARDED_BY(mu_);
};

}  // namespace corvane::driver
