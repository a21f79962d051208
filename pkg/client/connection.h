// connection is the gRPC connection to the driver, over a Unix socket that
// corvane dials itself. Its dialer keeps three flags (have-connected,
// lost-connection, reconnect): the first dial after an established socket was
// lost does not dial but runs the connection-loss exit.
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
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/client/csi_client.h"

namespace corvane::client {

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
  std::shared_ptr<grpc::Channel> channel() const;
  // Run before every call: no error when the connection is usable. A
  // connection found broken runs the dialer (and so the connection-loss
  // exit); an error is returned only when that exit came back.
  base::Error BeforeCall(const base::Context& ctx);
  void Close();

  const std::string& address() const { return address_; }

 private:
  connection(std::string address, std::string path, Options options)
      : address_(std::move(address)), path_(std::move(path)), options_(std::move(options)) {}

  // The dialer: opens a new socket to path_ within `deadline`, or runs the
  // loss reaction when an established socket was lost.
  base::Error dial(base::Context::TimePoint deadline, int* fd);
  // One connection attempt: dial, then wait for the driver's HTTP/2 SETTINGS.
  base::Error attempt(base::Context::TimePoint deadline);
  bool peerGone() const;

  // Constant after construction.
  const std::string address_;  // "unix://" form, for logs
  const std::string path_;     // socket path
  const Options options_;

  // State below is protected by mu_.
  mutable std::mutex mu_;
  bool have_connected_ = false;
  bool lost_connection_ = false;
  bool reconnect_ = true;
  bool broken_ = false;  // the watched socket hung up
  bool closed_ = false;
  int watch_fd_ = -1;  // duplicate of the descriptor gRPC owns
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace corvane::client
