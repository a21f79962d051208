#include "pkg/httpserver/http_server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "pkg/base/format.h"
#include "pkg/base/mutex.h"
#include "pkg/log/log.h"

namespace corvane::httpserver {

namespace {

// The text of an errno value in the lower-case style of Go's system errors
// ("address already in use"), which operators of sidecars know.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Error ParsePort(std::string_view endpoint, std::string_view port, int* out) {
  if (port.empty()) {
    *out = 0;
    return {};
  }
  if (std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    long value = 0;
    for (char c : port) {
      value = value * 10 + (c - '0');
      if (value > 65535) return base::Errorf("address %s: invalid port", endpoint);
    }
    *out = static_cast<int>(value);
    return {};
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  std::string name(port);
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) {
    return base::Errorf("address %s: unknown port", endpoint);
  }
  *out = ntohs(static_cast<uint16_t>(found->s_port));
  return {};
}

// The host that means "every interface": the IPv6 wildcard, which also
// takes IPv4 connections, where the kernel has IPv6; else the IPv4 one.
std::string AnyHost() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "0.0.0.0";
  ::close(fd);
  return "::";
}

// Opens a listening socket on the first address of `host`, port `port`.
// SO_REUSEADDR lets a restarted process take a port whose old connections
// linger in TIME_WAIT; the port is not shared (no SO_REUSEPORT), so an
// address in use fails here.
base::Error OpenListener(const std::string& host, int port, int* fd_out, int* port_out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* result = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result); rc != 0) {
    return base::Errorf("lookup %s: %s", host, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(result, &::freeaddrinfo);
  const addrinfo* ai = result;
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return base::Errorf("socket: %s", ErrnoText(errno));
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (ai->ai_family == AF_INET6) {
    // The IPv6 wildcard takes IPv4 clients too; a named IPv6 address only
    // its own.
    int v6only = host == "::" ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    int err = errno;
    ::close(fd);
    return base::Errorf("bind: %s", ErrnoText(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return base::Errorf("listen: %s", ErrnoText(err));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  *port_out = ntohs(bound.ss_family == AF_INET6
                        ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  *fd_out = fd;
  return {};
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

MHD_Result AddHeader(void* cls, MHD_ValueKind, const char* name, const char* value) {
  static_cast<HttpRequest*>(cls)->headers.emplace(name, value ? value : "");
  return MHD_YES;
}

// Marks a request whose headers the handler has seen; the library keeps a
// pointer per request and only compares it with null.
constexpr char kRequestStarted = 0;

}  // namespace

base::Error SplitHostPort(std::string_view endpoint, HostPort* out) {
  std::string_view host, port;
  if (endpoint.starts_with('[')) {
    size_t close = endpoint.find(']');
    if (close == std::string_view::npos) {
      return base::Errorf("address %s: missing ']' in address", endpoint);
    }
    if (close + 1 >= endpoint.size() || endpoint[close + 1] != ':') {
      return base::Errorf("address %s: missing port in address", endpoint);
    }
    host = endpoint.substr(1, close - 1);
    port = endpoint.substr(close + 2);
  } else {
    size_t colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) {
      return base::Errorf("address %s: missing port in address", endpoint);
    }
    host = endpoint.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return base::Errorf("address %s: too many colons in address", endpoint);
    }
    port = endpoint.substr(colon + 1);
  }
  int number = 0;
  if (auto err = ParsePort(endpoint, port, &number)) return err;
  out->host = std::string(host);
  out->port = number;
  return {};
}

struct HttpServer::Impl {
  Impl(const Router& r, ServerLimits l)
      : router(r), limits(l), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Impl() {
    if (daemon) MHD_stop_daemon(daemon);  // closes the listening socket too
    if (wake >= 0) ::close(wake);
  }

  // Called by the library once when a request's headers are in, once per
  // piece of its body, and once more when it is complete; only then is it
  // answered. The body is consumed without being kept.
  static MHD_Result Access(void* cls, MHD_Connection* conn, const char* url, const char* method,
                           const char* /*version*/, const char* /*upload_data*/,
                           size_t* upload_size, void** request_state) {
    auto* self = static_cast<Impl*>(cls);
    if (*request_state == nullptr) {
      *request_state = const_cast<char*>(&kRequestStarted);
      return MHD_YES;
    }
    if (*upload_size != 0) {
      *upload_size = 0;
      return MHD_YES;
    }
    HttpRequest req;
    req.method = method;
    req.path = url;
    MHD_get_connection_values(conn, MHD_HEADER_KIND, &AddHeader, &req);
    HttpResponse resp;
    self->router.ServeHttp(req, resp);
    return self->Answer(conn, std::move(resp));
  }

  MHD_Result Answer(MHD_Connection* conn, HttpResponse resp) {
    auto* body = new std::string(std::move(resp.body));
    MHD_Response* out = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), [](void* b) { delete static_cast<std::string*>(b); }, body);
    if (out == nullptr) {
      delete body;
      return MHD_NO;
    }
    std::string content_type = "text/plain; charset=utf-8";
    for (const auto& [name, value] : resp.headers) {
      if (EqualFold(name, "Content-Type")) {
        content_type = value;
      } else if (!EqualFold(name, "Content-Length")) {
        MHD_add_response_header(out, name.c_str(), value.c_str());
      }
    }
    MHD_add_response_header(out, MHD_HTTP_HEADER_CONTENT_TYPE, content_type.c_str());
    // A scrape being written is not cut, however slowly the scraper reads;
    // Completed puts the idle limit back once the response is out.
    MHD_set_connection_option(conn, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
    MHD_Result queued = MHD_queue_response(conn, static_cast<unsigned>(resp.status), out);
    MHD_destroy_response(out);
    return queued;
  }

  static void Completed(void* cls, MHD_Connection* conn, void** /*request_state*/,
                        MHD_RequestTerminationCode how) {
    // Any other ending closes the connection, which leaves no limit to
    // restore.
    if (how != MHD_REQUEST_TERMINATED_COMPLETED_OK) return;
    auto* self = static_cast<Impl*>(cls);
    MHD_set_connection_option(conn, MHD_CONNECTION_OPTION_TIMEOUT,
                              static_cast<unsigned>(self->limits.idleTimeout.count()));
  }

  // Constant after construction.
  const Router& router;
  const ServerLimits limits;
  const int wake;  // eventfd that interrupts Serve's wait

  // Constant after Listen.
  MHD_Daemon* daemon = nullptr;
  std::string endpoint;
  int port = 0;

  // Set by Shutdown; read by Serve's loop, which holds no lock.
  std::atomic<bool> stop_requested{false};
  // State below is protected by mu.
  base::Mutex mu;
  bool listening GUARDED_BY(mu) = false;
  bool serving GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
};

HttpServer::HttpServer(const Router& router, ServerLimits limits)
    : impl_(std::make_unique<Impl>(router, limits)) {}

HttpServer::~HttpServer() { Shutdown(); }

base::Error HttpServer::Listen(std::string_view endpoint) {
  HostPort hp;
  if (auto err = SplitHostPort(endpoint, &hp)) {
    return base::Errorf("listen tcp %s: %w", endpoint, err);
  }
  base::MutexLock lock(impl_->mu);
  if (impl_->listening) return base::Errorf("listen tcp %s: the server listens already", endpoint);
  if (impl_->wake < 0) {
    return base::Errorf("listen tcp %s: no eventfd for the event loop", endpoint);
  }
  int fd = -1, port = 0;
  if (auto err = OpenListener(hp.host.empty() ? AnyHost() : hp.host, hp.port, &fd, &port)) {
    return base::Errorf("listen tcp %s: %w", endpoint, err);
  }
  // No thread of the library's own: Serve runs its event loop (epoll).
  const ServerLimits& limits = impl_->limits;
  impl_->daemon = MHD_start_daemon(
      MHD_USE_EPOLL, 0, nullptr, nullptr, &Impl::Access, impl_.get(),
      MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_CONNECTION_LIMIT, limits.maxConnections,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.connectionMemory,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits.idleTimeout.count()),
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::Completed, impl_.get(),
      MHD_OPTION_END);
  if (impl_->daemon == nullptr) {
    ::close(fd);
    return base::Errorf("listen tcp %s: the HTTP server could not start", endpoint);
  }
  impl_->endpoint = std::string(endpoint);
  impl_->port = port;
  impl_->listening = true;
  return {};
}

int HttpServer::port() const { return impl_->port; }

base::Error HttpServer::Serve() {
  {
    base::MutexLock lock(impl_->mu);
    if (!impl_->listening) return base::Error::New("serve: the server does not listen");
    if (impl_->stopped) return {};
    if (impl_->serving)
      return base::Errorf("serve tcp %s: the server serves already", impl_->endpoint);
    impl_->serving = true;
  }
  MHD_Daemon* daemon = impl_->daemon;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
  base::Error err;
  if (info == nullptr) err = base::Errorf("serve tcp %s: no event descriptor", impl_->endpoint);
  while (!err && !impl_->stop_requested) {
    // Wait for the library's descriptors or for Shutdown, and no longer
    // than its next connection time-out.
    int wait_ms = -1;
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    if (MHD_get_timeout(daemon, &timeout) == MHD_YES) {
      wait_ms = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(timeout, INT_MAX));
    }
    pollfd fds[2] = {{info->epoll_fd, POLLIN, 0}, {impl_->wake, POLLIN, 0}};
    if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) {
      err = base::Errorf("serve tcp %s: poll: %s", impl_->endpoint, ErrnoText(errno));
      break;
    }
    if (fds[1].revents != 0) continue;  // Shutdown; the loop condition ends it
    if (MHD_run(daemon) != MHD_YES) {
      err = base::Errorf("serve tcp %s: the HTTP server failed", impl_->endpoint);
    }
  }
  base::MutexLock lock(impl_->mu);
  impl_->serving = false;
  if (impl_->stopped) return {};
  return err ? err : base::Errorf("serve tcp %s: the event loop ended", impl_->endpoint);
}

void HttpServer::Shutdown() {
  base::MutexLock lock(impl_->mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->stop_requested = true;
  uint64_t one = 1;
  if (impl_->wake >= 0 && ::write(impl_->wake, &one, sizeof one) < 0) {
    // The counter is full, so a wake-up is pending already.
  }
}

base::Error Serve(std::string_view endpoint, const Router& router) {
  HttpServer server(router);
  if (auto err = server.Listen(endpoint)) return err;
  return server.Serve();
}

void ServeDiagnostics(std::string_view endpoint, std::string_view metricsPath,
                      const Router& router) {
  CLOG_INFO("ServeMux listening at %q", endpoint);
  base::Error err = Serve(endpoint, router);
  CLOG_FATAL("Failed to start HTTP server at specified address (%q) and metrics path (%q): %s",
             endpoint, metricsPath, err);
  log::FlushAndExit(255);
}

}  // namespace corvane::httpserver
