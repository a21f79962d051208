#include "pkg/metrics/http_server.h"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/log/log.h"

namespace corvane::metrics {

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
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return "0.0.0.0";
  ::close(fd);
  return "::";
}

// The HTTP library tells only that binding failed; repeating the steps
// once finds the system's reason for the error message.
std::string ListenFailureReason(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* result = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result); rc != 0) {
    return base::Sprintf("lookup %s: %s", host, gai_strerror(rc));
  }
  std::string reason = "cannot listen";
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      reason = "socket: " + ErrnoText(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      reason = "bind: " + ErrnoText(errno);
    } else if (::listen(fd, SOMAXCONN) != 0) {
      reason = "listen: " + ErrnoText(errno);
    }
    ::close(fd);
    break;
  }
  ::freeaddrinfo(result);
  return reason;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

HttpRequest FromLibrary(const httplib::Request& req) {
  HttpRequest out;
  out.method = req.method;
  out.path = req.path;
  for (const auto& [name, value] : req.headers) out.headers.emplace(name, value);
  return out;
}

// Sends `resp` exactly as the handler made it. The body goes out through
// a content provider because the library would otherwise compress text
// bodies by itself, on top of the handler's own encoding.
void ToLibrary(HttpResponse resp, httplib::Response& out) {
  out.status = resp.status;
  std::string content_type = "text/plain; charset=utf-8";
  for (auto& [name, value] : resp.headers) {
    if (EqualFold(name, "Content-Type")) {
      content_type = value;
    } else if (!EqualFold(name, "Content-Length")) {
      out.set_header(name.c_str(), value);
    }
  }
  auto body = std::make_shared<std::string>(std::move(resp.body));
  out.set_content_provider(body->size(), content_type,
                           [body](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(body->data() + offset, length);
                           });
}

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
  explicit Impl(const Router& r) : router(r) {}

  const Router& router;
  httplib::Server server;
  std::string endpoint;  // Constant after Listen.
  int port = 0;          // Constant after Listen.

  std::mutex mu;
  bool listening = false;  // GUARDED_BY(mu)
  bool serving = false;    // GUARDED_BY(mu)
  bool stopped = false;    // GUARDED_BY(mu)
};

HttpServer::HttpServer(const Router& router) : impl_(std::make_unique<Impl>(router)) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    // Handlers answer whole bodies; left in place, the library would cut
    // the body down to a requested byte range and still say 200. The
    // request object is the library's own non-const one.
    const_cast<httplib::Request&>(req).ranges.clear();
    HttpResponse resp;
    impl_->router.ServeHttp(FromLibrary(req), resp);
    ToLibrary(std::move(resp), res);
  };
  // The library's default lets a second process bind the same port
  // (SO_REUSEPORT), which would hide an address in use; only reuse of
  // ports left in TIME_WAIT is wanted.
  impl_->server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Every method the library knows reaches the router ("HEAD" through Get).
  const std::string any = ".*";
  impl_->server.Get(any, handler);
  impl_->server.Post(any, handler);
  impl_->server.Put(any, handler);
  impl_->server.Patch(any, handler);
  impl_->server.Delete(any, handler);
  impl_->server.Options(any, handler);
}

HttpServer::~HttpServer() { Shutdown(); }

base::Error HttpServer::Listen(std::string_view endpoint) {
  HostPort hp;
  if (auto err = SplitHostPort(endpoint, &hp)) {
    return base::Errorf("listen tcp %s: %w", endpoint, err);
  }
  std::lock_guard lock(impl_->mu);
  if (impl_->listening) return base::Errorf("listen tcp %s: the server listens already", endpoint);
  std::string host = hp.host.empty() ? AnyHost() : hp.host;
  int port = hp.port;
  if (port == 0) {
    port = impl_->server.bind_to_any_port(host);
    if (port < 0) port = 0;
  } else if (!impl_->server.bind_to_port(host, port)) {
    port = 0;
  }
  if (port == 0) {
    return base::Errorf("listen tcp %s: %s", endpoint, ListenFailureReason(host, hp.port));
  }
  impl_->endpoint = std::string(endpoint);
  impl_->port = port;
  impl_->listening = true;
  return {};
}

int HttpServer::port() const { return impl_->port; }

base::Error HttpServer::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->listening) return base::Error::New("serve: the server does not listen");
    if (impl_->stopped) return {};
    if (impl_->serving)
      return base::Errorf("serve tcp %s: the server serves already", impl_->endpoint);
    impl_->serving = true;
  }
  bool ok = impl_->server.listen_after_bind();
  std::lock_guard lock(impl_->mu);
  impl_->serving = false;
  if (impl_->stopped) return {};
  if (!ok) return base::Errorf("serve tcp %s: accepting connections failed", impl_->endpoint);
  return base::Errorf("serve tcp %s: the listener closed", impl_->endpoint);
}

void HttpServer::Shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    if (!impl_->serving) return;
  }
  // Serve may be between its check and the library's loop, where stopping
  // has no effect yet; try until the loop runs or Serve has returned.
  for (;;) {
    if (impl_->server.is_running()) {
      impl_->server.stop();
      return;
    }
    {
      std::lock_guard lock(impl_->mu);
      if (!impl_->serving) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

}  // namespace corvane::metrics
