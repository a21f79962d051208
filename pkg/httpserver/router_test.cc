// The request table and the endpoint syntax of the diagnostics HTTP server.
#include "pkg/httpserver/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "pkg/httpserver/http_server.h"

namespace corvane::httpserver {
namespace {

using ::testing::HasSubstr;

// The body echoes the label, method and path, so one string comparison shows which handler ran and
// what request it was given.
HttpHandler Answer(std::string body) {
  return [body](const HttpRequest& req, HttpResponse& resp) {
    resp.SetHeader("Content-Type", "text/plain");
    resp.body = body + " " + req.method + " " + req.path;
  };
}

TEST(RouterTest, Routing) {
  Router router;
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the registration
  // succeeded.
  ASSERT_FALSE(router.Handle("/metrics", Answer("metrics")));
  ASSERT_FALSE(router.Handle("/debug/", Answer("debug")));
  ASSERT_FALSE(router.Handle("/debug/deep/", Answer("deep")));
  // "/metrics/" and "/metricsx" show that a path without a final slash takes only itself. "/debug"
  // shows that a subtree does not take its own name without the slash.
  struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/metrics", 200, "metrics GET /metrics"},
      {"POST", "/metrics", 200, "metrics POST /metrics"},
      {"DELETE", "/metrics", 200, "metrics DELETE /metrics"},
      {"GET", "/metrics/", 404, "404 page not found"},
      {"GET", "/metricsx", 404, "404 page not found"},
      {"GET", "/", 404, "404 page not found"},
      {"GET", "/debug/", 200, "debug GET /debug/"},
      {"GET", "/debug/vars", 200, "debug GET /debug/vars"},
      {"GET", "/debug/deep/x", 200, "deep GET /debug/deep/x"},
      {"GET", "/debug", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // A fresh response per case starts at status 200, which Answer relies on because it never sets
    // one.
    HttpResponse resp;
    router.ServeHttp(HttpRequest{.method = c.method, .path = c.path, .headers = {}}, resp);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
    if (c.status == 404) {
      // The lower-case name also checks that the lookup ignores case, since NotFound sets
      // "Content-Type".
      EXPECT_EQ(resp.Header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(RouterTest, RootTakesEveryPath) {
  Router router;
  // "/" ends in a slash and is a prefix of every path that starts with one, so it works as a
  // catch-all subtree.
  ASSERT_FALSE(router.Handle("/", Answer("root")));
  HttpResponse resp;
  router.ServeHttp(HttpRequest{.method = "GET", .path = "/anything/at/all", .headers = {}}, resp);
  EXPECT_EQ(resp.status, 200);
}

TEST(RouterTest, RejectedPaths) {
  Router router;
  ASSERT_FALSE(router.Handle("/metrics", Answer("a")));
  // The last case depends on the registration above; the others are refused by the path check
  // before the table is touched.
  struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"", "the path is empty"},
      {"metrics", "must begin with \"/\""},
      {"example.com/metrics", "must begin with \"/\""},
      {"/metrics", "has a handler already"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT(router.Handle(c.path, Answer("b")).message(), HasSubstr(c.error));
  }
  // nullptr becomes an empty std::function, which Handle refuses before it inserts anything.
  EXPECT_TRUE(router.Handle("/other", nullptr));
  EXPECT_FALSE(CheckRouterPath("/"));
}

TEST(SplitHostPortTest, Endpoints) {
  // An empty port, as in "host:", gives 0, and 65536 is one past the largest port.
  // "localhost:http" is resolved through the system's service database, so that case needs an
  // entry mapping http to 80.
  struct {
    const char* endpoint;
    const char* host;
    int port;
    const char* error;
  } cases[] = {
      {":8080", "", 8080, nullptr},
      {"127.0.0.1:0", "127.0.0.1", 0, nullptr},
      {"[::1]:9090", "::1", 9090, nullptr},
      {"localhost:http", "localhost", 80, nullptr},
      {"host:", "host", 0, nullptr},
      {"8080", nullptr, 0, "missing port in address"},
      {"a:b:80", nullptr, 0, "too many colons in address"},
      {"[::1", nullptr, 0, "missing ']' in address"},
      {"[::1]", nullptr, 0, "missing port in address"},
      {":65536", nullptr, 0, "invalid port"},
      {":no-such-service", nullptr, 0, "unknown port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    HostPort hp;
    base::Error err = SplitHostPort(c.endpoint, &hp);
    if (c.error) {
      EXPECT_THAT(err.message(), HasSubstr(c.error));
      // Failing cases carry a null host, which must not reach the string comparison below.
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
  }
}

}  // namespace
}  // namespace corvane::httpserver
