// scriptedHttpServer: a plain-HTTP server on 127.0.0.1 for tests that need
// answers no real API server gives. Each request gets the raw bytes that the
// test's responder returns for it (status line, headers and body exactly as
// written, so an answer can be malformed at any level), and the connection
// is closed after each answer. Requests are served one at a time on one
// thread. Thread-safe.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::fakes {

class scriptedHttpServer {
 public:
  // Gets the request line ("GET /api/v1/... HTTP/1.1") and the number of
  // requests served before it; returns the raw answer.
  using Responder = std::function<std::string(const std::string& requestLine, int index)>;

  explicit scriptedHttpServer(Responder responder) : responder_(std::move(responder)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~scriptedHttpServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  // The heads of the requests (request line and headers), in order.
  std::vector<std::string> heads() const {
    std::lock_guard<std::mutex> l(mu_);
    return heads_;
  }

  // An answer with a body of its own length.
  static std::string Answer(int code, const std::string& body,
                            const std::string& extraHeaders = "") {
    return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Type: application/json\r\n" +
           extraHeaders + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  // A streamed answer (a watch): `lines` (or frames), then the end of the
  // connection.
  static std::string StreamAnswer(const std::string& lines,
                                  const std::string& contentType = "application/json") {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + contentType +
           "\r\nConnection: close\r\n\r\n" + lines;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string line, head;
      if (ReadRequest(c, &line, &head)) {
        int index;
        {
          std::lock_guard<std::mutex> l(mu_);
          index = int(requests_.size());
          requests_.push_back(line);
          heads_.push_back(head);
        }
        std::string answer = responder_(line, index);
        for (size_t off = 0; off < answer.size();) {
          ssize_t n = send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += size_t(n);
        }
      }
      shutdown(c, SHUT_WR);
      close(c);
    }
  }

  // Reads the head and the body of one request; gives its first line and
  // its head.
  static bool ReadRequest(int c, std::string* line, std::string* head) {
    std::string in;
    char buf[4096];
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, size_t(n));
    }
    *line = in.substr(0, in.find("\r\n"));
    *head = in.substr(0, end);
    size_t length = 0;
    for (const char* key : {"Content-Length: ", "content-length: "}) {
      size_t at = in.find(key);
      if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + strlen(key)));
    }
    while (in.size() < end + 4 + length) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, size_t(n));
    }
    return true;
  }

  const Responder responder_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // GUARDED_BY(mu_)
  std::vector<std::string> heads_;     // GUARDED_BY(mu_)
  std::thread thread_;                 // last: starts after everything above
};

}  // namespace corvane::fakes
