// What unfriendly clients can do to the diagnostics HTTP server, measured on
// a server process of its own (forked, serving the call metrics with a dozen
// series on a free loopback port), from outside through plain sockets:
//
//   1. resident memory of the server while one client sends a large request
//      body to the metrics path, once with Content-Length and once chunked,
//      and whether it still answers afterwards;
//   2. the latency of scrapes (each on a new connection) while many idle
//      connections and slow clients (one header byte a second) are open, and
//      the number of threads of the server process meanwhile;
//   3. scrapes per second on one keep-alive connection, and the server's CPU
//      time per scrape.
//
// It prints figures and judges nothing. Every size and count is a flag, so
// a server that takes seconds per scrape can still be measured in minutes:
//   bench_http_server [--body-mb=1024] [--idle=200] [--slow=20] [--scrapes=100]
//                     [--scrape-timeout=30] [--throughput-seconds=3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/metrics/call_metrics.h"
#include "pkg/httpserver/http_server.h"
#include "pkg/httpserver/router.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  long body_mb = 1024;
  int idle = 200;
  int slow = 20;
  int scrapes = 100;
  int scrape_timeout_s = 30;
  int throughput_s = 3;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      std::string prefix = std::string("--") + name + "=";
      return arg.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
    };
    if (auto v = value("body-mb")) {
      o.body_mb = std::atol(v);
    } else if (auto v = value("idle")) {
      o.idle = std::atoi(v);
    } else if (auto v = value("slow")) {
      o.slow = std::atoi(v);
    } else if (auto v = value("scrapes")) {
      o.scrapes = std::atoi(v);
    } else if (auto v = value("scrape-timeout")) {
      o.scrape_timeout_s = std::atoi(v);
    } else if (auto v = value("throughput-seconds")) {
      o.throughput_s = std::atoi(v);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      std::exit(2);
    }
  }
  return o;
}

// ---- The server process ----

[[noreturn]] void RunServer(int port_pipe) {
  auto metrics = corvane::metrics::NewCallMetrics("disk-driver");
  const char* methods[] = {"/csi.v1.Identity/Probe", "/csi.v1.Identity/GetPluginInfo",
                           "/modify.v1.Modify/GetCSIDriverModificationCapability",
                           "/modify.v1.Modify/ModifyVolumeProperties"};
  for (const char* m : methods) {
    metrics->RecordCall(m, {}, 20ms);
    metrics->RecordCall(m, corvane::base::Error::Coded(corvane::base::kGrpcDomain, 4, "deadline"),
                        300ms);
    metrics->RecordCall(m, corvane::base::Error::New("no status"), 2s);
  }
  corvane::httpserver::Router router;
  if (auto err = metrics->ServeMetrics(router, "/metrics")) {
    std::fprintf(stderr, "server: %s\n", err.message().c_str());
    std::_Exit(1);
  }
  corvane::httpserver::HttpServer server(router);
  if (auto err = server.Listen("127.0.0.1:0")) {
    std::fprintf(stderr, "server: %s\n", err.message().c_str());
    std::_Exit(1);
  }
  int port = server.port();
  if (::write(port_pipe, &port, sizeof port) != sizeof port) std::_Exit(1);
  ::close(port_pipe);
  auto err = server.Serve();
  std::fprintf(stderr, "server: %s\n", err.message().c_str());
  std::_Exit(1);
}

// ---- Reading the server process from /proc ----

long StatusKb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

// utime + stime in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::atol(f.c_str());
    if (i == 15) stime = std::atol(f.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Samples the server's resident memory until stopped; keeps the largest.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid) : pid_(pid), thread_([this] {
    while (!stop_) {
      long kb = StatusKb(pid_, "VmRSS");
      if (kb > max_kb_) max_kb_ = kb;
      std::this_thread::sleep_for(5ms);
    }
  }) {}
  long Stop() {
    stop_ = true;
    thread_.join();
    return max_kb_;
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> max_kb_{0};
  std::thread thread_;
};

// ---- A plain HTTP client ----

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

// Reads one response whose body has a Content-Length (or ends at close);
// returns its status, 0 on failure or time-out.
int ReadResponse(int fd, Clock::time_point deadline, size_t* body_bytes = nullptr) {
  std::string buf;
  size_t header_end = std::string::npos;
  long content_length = -1;
  char chunk[65536];
  for (;;) {
    if (header_end == std::string::npos) {
      header_end = buf.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string head = buf.substr(0, header_end);
        std::transform(head.begin(), head.end(), head.begin(), ::tolower);
        if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
          content_length = std::atol(head.c_str() + at + 17);
        }
      }
    }
    if (header_end != std::string::npos && content_length >= 0 &&
        buf.size() >= header_end + 4 + static_cast<size_t>(content_length)) {
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) return 0;
    if (n == 0) {
      if (header_end == std::string::npos || content_length >= 0) return 0;
      break;  // body delimited by the end of the connection
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  if (body_bytes) *body_bytes = buf.size() - header_end - 4;
  if (buf.rfind("HTTP/1.", 0) != 0 || buf.size() < 12) return 0;
  return std::atoi(buf.c_str() + 9);
}

// One scrape on a new connection; its duration, or a negative one when it
// failed or timed out.
double ScrapeSeconds(int port, int timeout_s) {
  auto start = Clock::now();
  int fd = Connect(port);
  if (fd < 0) return -1;
  bool ok = SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n") &&
            ReadResponse(fd, start + std::chrono::seconds(timeout_s)) == 200;
  ::close(fd);
  if (!ok) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- The measurements ----

void LargeBody(pid_t pid, int port, const Options& o, bool chunked) {
  const size_t total = static_cast<size_t>(o.body_mb) << 20;
  long before = StatusKb(pid, "VmRSS");
  RssSampler sampler(pid);
  auto start = Clock::now();
  int fd = Connect(port);
  std::string head =
      "POST /metrics HTTP/1.1\r\nHost: bench\r\nContent-Type: application/octet-stream\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                  : "Content-Length: " + std::to_string(total) + "\r\n\r\n";
  std::vector<char> block(1 << 20, 'x');
  // A scrape on another connection once a quarter of the body is sent
  // shows whether the server answers others meanwhile.
  std::atomic<size_t> progress{0};
  double scrape_during = -1;
  std::thread scraper([&] {
    while (progress < total / 4) std::this_thread::sleep_for(1ms);
    scrape_during = ScrapeSeconds(port, o.scrape_timeout_s);
  });
  bool sent = SendAll(fd, head);
  for (size_t done = 0; sent && done < total; done += block.size(), progress = done) {
    if (chunked) {
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", block.size());
      sent = SendAll(fd, size_line) && SendAll(fd, block.data(), block.size()) &&
             SendAll(fd, "\r\n");
    } else {
      sent = SendAll(fd, block.data(), block.size());
    }
  }
  progress = total;
  if (sent && chunked) sent = SendAll(fd, "0\r\n\r\n");
  size_t body_bytes = 0;
  int status = sent ? ReadResponse(fd, Clock::now() + 120s, &body_bytes) : 0;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  scraper.join();
  std::this_thread::sleep_for(50ms);
  long peak = sampler.Stop();
  long after = StatusKb(pid, "VmRSS");
  double scrape = ScrapeSeconds(port, o.scrape_timeout_s);
  std::printf(
      "%ld MiB body, %s: answered %s (status %d, %zu body bytes) in %.1f s; resident memory "
      "%ld kB before, peak %ld kB (+%.1f MiB), %ld kB after; a scrape meanwhile %s (%.1f ms), "
      "afterwards %s\n",
      o.body_mb, chunked ? "chunked" : "Content-Length", status == 200 ? "yes" : "NO", status,
      body_bytes, seconds, before, peak, static_cast<double>(peak - before) / 1024.0, after,
      scrape_during >= 0 ? "answered" : "FAILED", scrape_during * 1000.0,
      scrape >= 0 ? "answered" : "FAILED");
  std::fflush(stdout);
}

// How many of `fds` the server has closed.
int ClosedByServer(const std::vector<int>& fds) {
  int closed = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLRDHUP, 0};
    if (fd < 0 || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))) {
      ++closed;
    }
  }
  return closed;
}

void ScrapesUnderPressure(pid_t pid, int port, const Options& o) {
  long threads_before = StatusKb(pid, "Threads");
  std::vector<int> idle;
  for (int i = 0; i < o.idle; ++i) idle.push_back(Connect(port));
  std::vector<int> slow;
  for (int i = 0; i < o.slow; ++i) slow.push_back(Connect(port));
  std::atomic<bool> stop{false};
  // Each slow client sends a request header one byte a second, and never
  // finishes it within the run.
  std::thread trickle([&] {
    std::string header =
        "GET /metrics HTTP/1.1\r\nHost: bench\r\nX-Slow: " + std::string(4096, 'a');
    for (size_t at = 0; !stop && at < header.size(); ++at) {
      for (int& fd : slow) {
        if (fd >= 0 && ::send(fd, &header[at], 1, MSG_NOSIGNAL) != 1) {
          ::close(fd);
          fd = -1;
        }
      }
      for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(10ms);
    }
  });
  std::this_thread::sleep_for(1s);
  long threads_max = StatusKb(pid, "Threads");

  std::vector<double> times;
  int failed = 0;
  for (int i = 0; i < o.scrapes; ++i) {
    double s = ScrapeSeconds(port, o.scrape_timeout_s);
    if (s < 0) {
      ++failed;
      s = o.scrape_timeout_s;
    }
    times.push_back(s);
    threads_max = std::max(threads_max, StatusKb(pid, "Threads"));
  }
  int idle_closed = ClosedByServer(idle);
  stop = true;
  trickle.join();
  int slow_closed = ClosedByServer(slow);
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);

  std::sort(times.begin(), times.end());
  auto pct = [&](double p) {
    // The smallest time that at least the share p of the scrapes took.
    auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(times.size())));
    return times[std::clamp<size_t>(rank, 1, times.size()) - 1] * 1000.0;
  };
  std::printf(
      "%d scrapes with %d idle connections and %d slow clients open: p50 %.1f ms, p99 %.1f ms, "
      "max %.1f ms, %d failed or timed out (after %d s); server threads %ld before, at most %ld "
      "meanwhile; the server closed %d idle and %d slow connections\n",
      o.scrapes, o.idle, o.slow, pct(0.50), pct(0.99), times.back() * 1000.0, failed,
      o.scrape_timeout_s, threads_before, threads_max, idle_closed, slow_closed);
  std::fflush(stdout);
}

void Throughput(pid_t pid, int port, const Options& o) {
  int fd = Connect(port);
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
  const std::string gzip_request =
      "GET /metrics HTTP/1.1\r\nHost: bench\r\nAccept-Encoding: gzip\r\n\r\n";
  for (const std::string* req : {&request, &gzip_request}) {
    double cpu_before = CpuSeconds(pid);
    auto start = Clock::now();
    auto end = start + std::chrono::seconds(o.throughput_s);
    long count = 0;
    size_t body = 0;
    while (Clock::now() < end) {
      if (!SendAll(fd, *req) || ReadResponse(fd, Clock::now() + 10s, &body) != 200) {
        ::close(fd);
        fd = Connect(port);  // the server may end a keep-alive connection
        continue;
      }
      ++count;
    }
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = CpuSeconds(pid) - cpu_before;
    std::printf(
        "keep-alive scrapes%s (%zu-byte body): %.0f scrapes/s, server CPU %.1f us per scrape\n",
        req == &gzip_request ? ", gzip" : "", body, static_cast<double>(count) / wall,
        count ? cpu / static_cast<double>(count) * 1e6 : 0.0);
    std::fflush(stdout);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    RunServer(fds[1]);
  }
  ::close(fds[1]);
  int port = 0;
  if (::read(fds[0], &port, sizeof port) != sizeof port) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(200ms);
  std::printf("server pid %d on port %d: %ld threads, resident memory %ld kB\n", pid, port,
              StatusKb(pid, "Threads"), StatusKb(pid, "VmRSS"));
  ScrapeSeconds(port, o.scrape_timeout_s);  // warm up

  LargeBody(pid, port, o, false);
  LargeBody(pid, port, o, true);
  ScrapesUnderPressure(pid, port, o);
  Throughput(pid, port, o);

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return 0;
}
