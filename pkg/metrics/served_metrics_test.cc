// The call metrics as a scraper gets them: served by the diagnostics HTTP
// server over real connections, and that server's own limits.
#include "pkg/httpserver/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/metrics/call_metrics.h"
#include "pkg/metrics/exposition.h"
#include "tests/fakes/gunzip.h"

namespace corvane::metrics {
namespace {

using httpserver::ServerLimits;
using httpserver::Router;
using httpserver::HttpRequest;
using httpserver::HttpResponse;
using httpserver::HttpHandler;
using httpserver::HttpServer;
using httpserver::Serve;
using httpserver::ServeDiagnostics;

using fakes::Gunzip;

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Echoes the method and path the handler received after a fixed text, so a test can see what the
// router passed on: Answer("x") on GET /x gives "x GET /x".
HttpHandler Answer(std::string body) {
  return [body](const HttpRequest& req, HttpResponse& resp) {
    resp.SetHeader("Content-Type", "text/plain");
    resp.body = body + " " + req.method + " " + req.path;
  };
}

// A client connection of the test's own, for what an HTTP client library
// does not let a test do: stay silent, or read slowly.
class Socket {
 public:
  // `receiveBuffer` > 0 shrinks the receive buffer, so that the server
  // cannot hand a large response to the kernel at once.
  static Socket Connect(int port, int receiveBuffer = 0) {
    Socket s;
    s.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Done before connect, because TCP settles its window scaling during the handshake and a later
    // change could not fully limit what the server may send ahead.
    if (receiveBuffer > 0) {
      ::setsockopt(s.fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
    // after a failed connect the caller still gets a Socket and runs on.
    EXPECT_EQ(::connect(s.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return s;
  }
  Socket() = default;
  // Leaves -1 behind so that the moved-from object closes nothing. Declaring this constructor also
  // rules out copying, which keeps one owner per descriptor even when a vector of sockets grows.
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Send(const std::string& data) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed check instead of a SIGPIPE
    // that would end the test process. The ASSERT leaves only Send, not the calling test.
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Reads up to `size` bytes, waiting at most `wait` for each piece; fewer
  // when the connection ends or stays silent.
  std::string Read(size_t size, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::string out;
    char buf[65536];
    while (out.size() < size) {
      pollfd p{fd_, POLLIN, 0};
      // The full wait starts again for each piece, so a slow but steady sender can keep Read going
      // far longer than `wait`.
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      // Capped at what is still missing, so bytes beyond `size` stay in the socket for the next
      // Read; the slow-reader test relies on this to split head from body.
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, size - out.size()), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Whether the server closes the connection within `wait`.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
      // Data that arrives is thrown away and starts a new wait. End of stream (0) and a receive
      // error such as a reset (-1) both count as closed.
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

 private:
  int fd_ = -1;
};

// A server on a free port of the loopback address, serving on a thread.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    metrics_ = NewCallMetrics("");
    // A base::Error tests true when it holds an error, so ASSERT_FALSE here means the call
    // succeeded.
    ASSERT_FALSE(metrics_->ServeMetrics(router_, "/metrics"));
    // Recorded before the driver name is known, so this sample keeps the "unknown-driver" label
    // that the Scrape test looks for.
    metrics_->RecordCall("/csi.v1.Identity/Probe", {}, std::chrono::milliseconds(20));
    metrics_->UseDriverName("disk-driver");
    // Code 4 is served as "DeadlineExceeded", and 300 ms falls within the le="0.5" bucket, which
    // gives that bucket the count 1 in the Scrape test.
    metrics_->RecordCall("/modify.v1.Modify/ModifyVolumeProperties",
                         base::Error::Coded(base::kGrpcDomain, 4, "deadline"),
                         std::chrono::milliseconds(300));
    Start("127.0.0.1:0");
  }

  void Start(const std::string& endpoint) {
    server_ = std::make_unique<HttpServer>(router_);
    // Listening happens on the test's thread before the serving thread starts, so the port is
    // already known and a client may connect even if Serve has not yet begun to run.
    ASSERT_FALSE(server_->Listen(endpoint));
    ASSERT_GT(server_->port(), 0);
    serving_ = std::thread([this] { serve_err_ = server_->Serve(); });
  }

  void TearDown() override {
    // Shutdown makes Serve return, and the join must follow before serve_err_ is read, because the
    // serving thread writes it. The two guards cover a SetUp that stopped before Start had created
    // the server or the thread.
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
    EXPECT_FALSE(serve_err_) << serve_err_.message();
  }

  httplib::Client NewClient(const std::string& host = "127.0.0.1") {
    httplib::Client client(host, server_->port());
    client.set_decompress(false);  // the tests look at the bytes sent
    client.set_connection_timeout(std::chrono::seconds(5));
    return client;
  }

  // Gathers again at the moment of the call, so comparing it with a served body holds only while
  // no call is recorded in between. Scraping itself must not change the metrics either.
  std::string ExpectedText() { return Encode(metrics_->Gather().families, Format::kText); }

  std::shared_ptr<CallMetrics> metrics_;
  // Declared before server_ and therefore destroyed after it, as the server needs its router to
  // outlive it.
  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  base::Error serve_err_;
};

TEST_F(ServerTest, Scrape) {
  auto client = NewClient();
  auto res = client.Get("/metrics");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(res->body, ExpectedText());
  EXPECT_THAT(res->body,
              HasSubstr("csi_sidecar_operations_seconds_bucket{driver_name=\"disk-driver\","
                        "grpc_status_code=\"DeadlineExceeded\",method_name=\"/modify.v1."
                        "Modify/ModifyVolumeProperties\",le=\"0.5\"} 1\n"));
  // The call recorded with an empty error appears as "OK", and the later UseDriverName has not
  // relabelled it.
  EXPECT_THAT(res->body, HasSubstr("driver_name=\"unknown-driver\",grpc_status_code=\"OK\","
                                   "method_name=\"/csi.v1.Identity/Probe\""));

  // Any method, and a query does not change the path.
  auto post = client.Post("/metrics?x=1", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  // A byte range is not served: the whole body comes back.
  auto ranged = client.Get("/metrics", {{"Range", "bytes=0-10"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 200);
  EXPECT_EQ(ranged->body, ExpectedText());
  auto head = client.Head("/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // A HEAD response carries the status and headers but no body.
  EXPECT_EQ(head->body, "");
}

// The metrics path answers every method, also those HTTP does not define.
TEST_F(ServerTest, AnyMethod) {
  for (const char* method : {"OPTIONS", "PROPFIND", "SCRAPE"}) {
    SCOPED_TRACE(method);
    Socket s = Socket::Connect(server_->port());
    // Written by hand because the method names are arbitrary. "Connection: close" makes the server
    // end the connection after answering, so the Read below stops at end of stream instead of
    // waiting out its 5 seconds for a full 1 MiB.
    s.Send(std::string(method) +
           " /metrics HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
    std::string response = s.Read(1 << 20);
    EXPECT_THAT(response, StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(response, HasSubstr(ExpectedText()));
  }
}

TEST_F(ServerTest, NotFound) {
  auto client = NewClient();
  // Matching is exact: "/metrics/" with a trailing slash is a different path from "/metrics".
  for (const char* path : {"/", "/metrics/", "/healthz"}) {
    SCOPED_TRACE(path);
    // Compression is offered here, yet the body must match as plain text, so a 404 has to go out
    // uncompressed.
    auto res = client.Get(path, {{"Accept-Encoding", "gzip, br"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "404 page not found");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(ServerTest, CompressedOnceWhenAccepted) {
  auto client = NewClient();
  // The scraper also accepts brotli; the body is still one gzip stream.
  auto res = client.Get("/metrics", {{"Accept-Encoding", "br, gzip"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
  // One decompression must give back the plain text; a body compressed twice would still be gzip
  // data after it.
  EXPECT_EQ(Gunzip(res->body), ExpectedText());

  // A quality of 0 means "not acceptable", so merely finding the word gzip in the header must not
  // be enough to compress.
  auto refused = client.Get("/metrics", {{"Accept-Encoding", "gzip;q=0"}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_header("Content-Encoding"));
  EXPECT_EQ(refused->body, ExpectedText());
}

TEST_F(ServerTest, ProtocolBufferScrape) {
  auto client = NewClient();
  auto res = client.Get("/metrics",
                        {{"Accept",
                          "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                          "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3"}});
  ASSERT_TRUE(res);
  EXPECT_THAT(res->get_header_value("Content-Type"), StartsWith("application/vnd.google.protobuf"));
  // The client prefers protocol buffers (0.7) to text (0.3). The bytes are compared directly,
  // which works as long as encoding the same families twice gives the same output.
  EXPECT_EQ(res->body, Encode(metrics_->Gather().families, Format::kProtoDelimited));
}

TEST_F(ServerTest, PromtoolAcceptsTheScrape) {
  const char* promtool = "/usr/bin/promtool";
  if (::access(promtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  auto res = NewClient().Get("/metrics");
  ASSERT_TRUE(res);
  // The process id in the name keeps test processes that run at the same time from overwriting
  // each other's file.
  std::string file =
      (std::filesystem::temp_directory_path() / ("scrape-" + std::to_string(::getpid()) + ".txt"))
          .string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(file) << res->body;
  std::string command = std::string(promtool) + " check metrics < " + file + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // pclose returns a wait status, not an exit code, hence the WIFEXITED and WEXITSTATUS checks
  // below. Standard error was merged into the output, so a failure shows promtool's complaints.
  int status = ::pclose(pipe);
  std::filesystem::remove(file);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

TEST_F(ServerTest, ConcurrentScrapesWhileRecording) {
  std::atomic<bool> done{false};
  std::thread recorder([&] {
    while (!done) metrics_->RecordCall("/csi.v1.Identity/Probe", {}, std::chrono::milliseconds(1));
  });
  std::vector<std::thread> scrapers;
  for (int t = 0; t < 4; ++t) {
    scrapers.emplace_back([&] {
      auto client = NewClient();
      for (int i = 0; i < 20; ++i) {
        auto res = client.Get("/metrics", {{"Accept-Encoding", "gzip"}});
        // On a scraper thread, a failed ASSERT ends only that scraper's lambda; the other threads
        // and the test carry on.
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        // Looks for one metric name instead of the full text, because the recorder changes the
        // counts between a scrape and any later gathering.
        EXPECT_THAT(Gunzip(res->body), HasSubstr("process_start_time_seconds"));
      }
    });
  }
  for (auto& t : scrapers) t.join();
  // Set only after the scrapers have been joined, so recording does not stop before the last of
  // the 4 x 20 = 80 scrapes is done.
  done = true;
  recorder.join();
}

TEST_F(ServerTest, LargeBodyIsAnsweredAndDropped) {
  // 64 MiB, sent in pieces of at most 1 MiB. This first request announces its length; the second,
  // to an unknown path, is sent chunked without one, so both ways of finding the end of a body are
  // covered.
  const size_t size = 64 << 20;
  const std::string block(1 << 20, 'x');
  auto client = NewClient();
  client.set_keep_alive(true);
  auto sized = client.Post(
      "/metrics", size,
      [&](size_t, size_t length, httplib::DataSink& sink) {
        return sink.write(block.data(), std::min(length, block.size()));
      },
      "application/octet-stream");
  ASSERT_TRUE(sized) << httplib::to_string(sized.error());
  EXPECT_EQ(sized->status, 200);
  EXPECT_EQ(sized->body, ExpectedText());

  size_t sent = 0;
  auto chunked = client.Post(
      "/other",
      [&](size_t, httplib::DataSink& sink) {
        // Reached after 64 blocks of 1 MiB; done() sends the final chunk that marks the end of the
        // body.
        if (sent >= size) {
          sink.done();
          return true;
        }
        sent += block.size();
        return sink.write(block.data(), block.size());
      },
      "application/octet-stream");
  ASSERT_TRUE(chunked) << httplib::to_string(chunked.error());
  EXPECT_EQ(chunked->status, 404);
  EXPECT_EQ(chunked->body, "404 page not found");

  // The same connection answers the next request: each body was consumed
  // to its end, no more and no less.
  auto next = client.Get("/metrics");
  ASSERT_TRUE(next) << httplib::to_string(next.error());
  EXPECT_EQ(next->body, ExpectedText());
}

TEST_F(ServerTest, IdleConnectionsDoNotHoldUpAScrape) {
  std::vector<Socket> idle;
  // The vector keeps all 100 connections open and silent until the test ends. A server that let
  // each of them occupy a worker would miss the 2-second read timeout set below.
  for (int i = 0; i < 100; ++i) idle.push_back(Socket::Connect(server_->port()));
  auto client = NewClient();
  client.set_read_timeout(std::chrono::seconds(2));
  auto res = client.Get("/metrics");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, ExpectedText());
}

TEST_F(ServerTest, ListenFailures) {
  HttpServer second(router_);
  std::string busy = "127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(second.Listen(busy).message(), "listen tcp " + busy + ": bind: address already in use");
  // Without a colon "8080" is not read as a port; the endpoint must be written ":8080".
  EXPECT_THAT(second.Listen("8080").message(),
              HasSubstr("listen tcp 8080: address 8080: missing port in address"));
  // Both Listen calls on this server failed, so Serve has no socket and must return an error
  // instead of blocking.
  EXPECT_THAT(second.Serve().message(), HasSubstr("does not listen"));
  // The free function listens and serves in one call, so a failure to listen comes back as its
  // result.
  EXPECT_THAT(Serve(busy, router_).message(), HasSubstr("address already in use"));
}

TEST(HttpServerTest, AllInterfacesTakeLoopbackClients) {
  Router router;
  ASSERT_FALSE(router.Handle("/x", Answer("x")));
  HttpServer server(router);
  // An empty host means every interface, and port 0 lets the system choose a free port, which
  // port() then reports.
  ASSERT_FALSE(server.Listen(":0"));
  std::thread serving([&] { EXPECT_FALSE(server.Serve()); });
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/x");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, "x GET /x");
  server.Shutdown();
  serving.join();
}

// Time limits idle connections only: a response the client reads slowly is
// written to its end, and after it the connection is idle again.
TEST(HttpServerTest, IdleLimitSparesAResponseBeingWritten) {
  Router router;
  // At 8 MiB the body is far larger than the 4096-byte receive buffer requested below, so the
  // server has to wait for the client partway through.
  const std::string big(8 << 20, 'm');
  ASSERT_FALSE(
      router.Handle("/big", [&](const HttpRequest&, HttpResponse& resp) { resp.body = big; }));
  HttpServer server(router, ServerLimits{.idleTimeout = std::chrono::seconds(1)});
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  std::thread serving([&] { EXPECT_FALSE(server.Serve()); });

  // Sends nothing at all, so the 1-second idle limit applies to a new connection even before its
  // first request.
  Socket silent = Socket::Connect(server.port());
  EXPECT_TRUE(silent.ClosedWithin(std::chrono::seconds(5)));

  Socket slow = Socket::Connect(server.port(), 4096);
  slow.Send("GET /big HTTP/1.1\r\nHost: test\r\n\r\n");
  // The server can write nothing for longer than the idle limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // The head is read byte by byte so that no byte of the body is taken with it; the Read of
  // exactly big.size() bytes below then accounts for the whole body.
  std::string head = slow.Read(1);
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) head += slow.Read(1);
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(head, HasSubstr("Content-Length: " + std::to_string(big.size())));
  EXPECT_EQ(slow.Read(big.size()).size(), big.size());
  // The request did not ask for the connection to be closed, so it is the idle limit, counting
  // again after the response, that ends it.
  EXPECT_TRUE(slow.ClosedWithin(std::chrono::seconds(5)));

  server.Shutdown();
  serving.join();
}

TEST(HttpServerTest, ShutdownBeforeServe) {
  Router router;
  HttpServer server(router);
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  // The stop request must be remembered: if Serve forgot an earlier Shutdown, it would block and
  // this test would hang.
  server.Shutdown();
  EXPECT_FALSE(server.Serve());  // returns at once
}

TEST(HttpServerDeathTest, FatalLineWhenTheAddressIsTaken) {
  // In this style the child process runs the test again from its start, so its holder may get a
  // different port from the parent's. That is why the pattern below accepts any port number.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Router router;
  HttpServer holder(router);
  ASSERT_FALSE(holder.Listen("127.0.0.1:0"));
  std::string busy = "127.0.0.1:" + std::to_string(holder.port());
  EXPECT_EXIT(ServeDiagnostics(busy, "/metrics", router), ::testing::ExitedWithCode(255),
              "ServeMux listening at \"127\\.0\\.0\\.1:[0-9]+\"(.|\n)*"
              "Failed to start HTTP server at specified address \\(\"127\\.0\\.0\\.1:[0-9]+\"\\) "
              "and metrics path \\(\"/metrics\"\\): listen tcp 127\\.0\\.0\\.1:[0-9]+: bind: "
              "address already in use");
}

}  // namespace
}  // namespace corvane::metrics
