// FaultyProxy forwards TCP connections from a port on 127.0.0.1 to a target
// port, and breaks them on demand the ways a network path breaks without
// telling either end: connections that freeze (still read, and so
// acknowledged by the kernel, but never forwarded, never closed), new
// connections black-holed the same way (a server that accepts TCP and never
// answers TLS), and connections cut all at once.
//
// One thread of its own does the forwarding. All methods are thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/error.h"

namespace corvane::testnet {

class FaultyProxy {
 public:
  static base::Error Start(int targetPort, std::unique_ptr<FaultyProxy>* out);
  ~FaultyProxy();

  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // The connections open now stop forwarding for good; they stay open and
  // keep reading. Connections made later are forwarded.
  void FreezeOpenConnections();
  // While on, new connections are accepted and read but get nothing
  // forwarded and no answer. They stay that way after it is turned off.
  void SetBlackHole(bool on);
  // Closes every open connection.
  void CutAll();
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  struct conn {
    int client = -1;
    int upstream = -1;  // -1: black-holed
    bool frozen = false;
  };
  FaultyProxy() = default;
  void Run();
  void Accept();
  // Moves what `from` has to `to`; false when the connection has ended.
  bool Forward(int from, int to, bool discard);
  void Close(conn& c);

  // Constant after Start.
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  int targetPort_ = 0;
  std::atomic<int> accepted_{0};
  // Requests to the thread, protected by mu_.
  std::mutex mu_;
  bool stop_ = false;
  bool freeze_ = false;
  bool cut_ = false;
  bool blackHole_ = false;
  // Only the proxy's thread touches conns_.
  std::vector<conn> conns_;
  std::thread thread_;
};

}  // namespace corvane::testnet
